// How the chat page writes dates, sizes and amounts.

let dateFormat = null;

// Two-digit day, month, hour and minute with the full year, in the Polish way.
// A time the formatter cannot take shows as stored, to the minute.
export function formatDate(value) {
  try {
    const date = new Date(value);
    if (value === null || value === undefined || value === "" || Number.isNaN(date.getTime())) throw new RangeError("no date");
    if (!dateFormat) {
      dateFormat = new Intl.DateTimeFormat("pl-PL", {
        day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit",
      });
    }
    return dateFormat.format(date);
  } catch (e) {
    return String(value ?? "").slice(0, 16).replace("T", " ");
  }
}

function decimal(n, digits) {
  return n.toFixed(digits).replace(".", ",");
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + " B";
  if (n < 10240) return decimal(n / 1024, 1) + " KB";
  if (n < 1024 * 1024) return decimal(n / 1024, 0) + " KB";
  return decimal(n / (1024 * 1024), 1) + " MB";
}

// Costs in US dollars: two decimals, four for the fractions of a cent.
export function formatAmount(usd) {
  const n = Number(usd);
  const value = Number.isFinite(n) ? n : 0;
  const digits = value > 0 && value < 0.01 ? 4 : 2;
  return new Intl.NumberFormat("pl-PL", { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value) + " USD";
}
