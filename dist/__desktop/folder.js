// Folder and file handles on the folder the user picked, shaped like the
// browser's file-system access handles and carried out by the core's folder
// commands. Inside the application only: without the core's page interface
// this script does nothing. Publishes OrvelaDesktop.folder.
(function () {
  "use strict";
  var orvela = window.__ORVELA__;
  if (!orvela || !orvela.core || typeof orvela.core.invoke !== "function") return;

  // How long an entry that came with a handle may answer its next getFile().
  var META_FRESH_MS = 1000;
  var CLOSED = "Zapis jest już zamknięty";
  var WHOLE_FILE_ONLY = "Aplikacja zapisuje plik tylko w całości";

  function folderError(name, message) {
    if (name === "TypeError") return new TypeError(message);
    try {
      return new DOMException(message, name);
    } catch (e) {
      var error = new Error(message);
      error.name = name;
      return error;
    }
  }

  // The core answers "<Kind>: <message>"; the kind becomes the error's name.
  function convertFailure(failure) {
    var text = failure !== null && failure !== undefined && typeof failure === "object" && "message" in failure
      ? String(failure.message)
      : String(failure);
    var i = text.indexOf(": ");
    var name = i > 0 && /^[A-Za-z]+$/.test(text.slice(0, i)) ? text.slice(0, i) : "NotReadableError";
    var message = i > 0 ? text.slice(i + 2) : text;
    return folderError(name, message);
  }

  function invoke(cmd, args, options) {
    var pending;
    try {
      pending = orvela.core.invoke(cmd, args, options);
    } catch (e) {
      return Promise.reject(convertFailure(e));
    }
    return Promise.resolve(pending).then(null, function (e) {
      throw convertFailure(e);
    });
  }

  function join(a, b) {
    return a === "" ? b : a + "/" + b;
  }

  function quoted(text) {
    return "\u201E" + text + "\u201D";
  }

  function checkName(name) {
    if (typeof name !== "string" || name === "" || name === "." || name === ".." ||
        name.indexOf("/") >= 0 || name.indexOf("\\") >= 0) {
      throw new TypeError("Niepoprawna nazwa: " + name);
    }
  }

  function tagOf(value) {
    return Object.prototype.toString.call(value);
  }
  function isArrayBuffer(value) {
    return tagOf(value) === "[object ArrayBuffer]";
  }
  function isView(value) {
    return ArrayBuffer.isView(value);
  }
  function isBlob(value) {
    var tag = tagOf(value);
    return (tag === "[object Blob]" || tag === "[object File]") && typeof value.arrayBuffer === "function";
  }
  function copyOfView(view) {
    return new Uint8Array(view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength));
  }

  function hidden(object, name, value) {
    Object.defineProperty(object, name, { value: value, writable: true, enumerable: false, configurable: true });
  }

  function notThereFile(path) {
    return folderError("NotFoundError", "Nie ma pliku " + quoted(path) + ".");
  }
  function folderNotFile(path) {
    return folderError("TypeMismatchError", quoted(path) + " to folder, nie plik.");
  }

  // ---------------------------------------------------------------- handles

  function DesktopDirectoryHandle(root, path, name) {
    this.kind = "directory";
    this.name = name;
    this._root = root;
    this._path = path;
  }

  // metaAt: when meta came from the core (now when not given).
  function DesktopFileHandle(root, path, name, meta, metaAt) {
    this.kind = "file";
    this.name = name;
    this._root = root;
    this._path = path;
    hidden(this, "_meta", null);
    hidden(this, "_metaAt", 0);
    if (meta) {
      this._setMeta(meta);
      if (metaAt !== undefined) this._metaAt = metaAt;
    }
  }

  function isSameEntry(other) {
    var self = this;
    return Promise.resolve(!!other && other.kind === self.kind && other._root === self._root &&
                           other._path === self._path);
  }

  function queryPermission() {
    return invoke("folder_root", { root: this._root }).then(function (status) {
      return status && status.known && status.exists ? "granted" : "prompt";
    });
  }

  function requestPermission() {
    var self = this;
    return invoke("folder_root", { root: this._root }).then(function (status) {
      if (!status || !status.known) {
        throw folderError("NotFoundError", "Aplikacja nie zna już tego folderu. Wskaż go ponownie.");
      }
      if (!status.exists) {
        var name = status.name === null || status.name === undefined || status.name === "" ? self.name : status.name;
        throw folderError("NotFoundError", "Nie widzę folderu " + quoted(name) +
                          ": mógł zostać przeniesiony, usunięty albo dysk jest odłączony.");
      }
      return "granted";
    });
  }

  [DesktopDirectoryHandle, DesktopFileHandle].forEach(function (kind) {
    kind.prototype.isSameEntry = isSameEntry;
    kind.prototype.queryPermission = queryPermission;
    kind.prototype.requestPermission = requestPermission;
  });

  DesktopDirectoryHandle.prototype.values = async function* () {
    var entries = await invoke("folder_list", { root: this._root, path: this._path });
    var listedAt = Date.now();  // the entries' age counts from the answer
    for (var i = 0; i < entries.length; i++) {
      var entry = entries[i];
      var path = join(this._path, entry.name);
      yield entry.kind === "directory"
        ? new DesktopDirectoryHandle(this._root, path, entry.name)
        : new DesktopFileHandle(this._root, path, entry.name, entry, listedAt);
    }
  };

  DesktopDirectoryHandle.prototype.keys = async function* () {
    for await (var handle of this.values()) yield handle.name;
  };

  DesktopDirectoryHandle.prototype.entries = async function* () {
    for await (var handle of this.values()) yield [handle.name, handle];
  };

  DesktopDirectoryHandle.prototype[Symbol.asyncIterator] = function () {
    return this.entries();
  };

  DesktopDirectoryHandle.prototype.getDirectoryHandle = async function (name, options) {
    checkName(name);
    var path = join(this._path, name);
    if (options && options.create) {
      await invoke("folder_mkdir", { root: this._root, path: path });
    } else {
      var entry = await invoke("folder_stat", { root: this._root, path: path });
      if (entry === null || entry === undefined) {
        throw folderError("NotFoundError", "Nie ma folderu " + quoted(path) + ".");
      }
      if (entry.kind !== "directory") {
        throw folderError("TypeMismatchError", quoted(path) + " to plik, nie folder.");
      }
    }
    return new DesktopDirectoryHandle(this._root, path, name);
  };

  DesktopDirectoryHandle.prototype.getFileHandle = async function (name, options) {
    checkName(name);
    var path = join(this._path, name);
    var entry;
    if (options && options.create) {
      entry = await invoke("folder_create_file", { root: this._root, path: path });
    } else {
      entry = await invoke("folder_stat", { root: this._root, path: path });
      if (entry === null || entry === undefined) throw notThereFile(path);
      if (entry.kind !== "file") throw folderNotFile(path);
    }
    return new DesktopFileHandle(this._root, path, name, entry);
  };

  DesktopDirectoryHandle.prototype.removeEntry = async function (name, options) {
    checkName(name);
    await invoke("folder_remove", {
      root: this._root,
      path: join(this._path, name),
      recursive: !!(options && options.recursive)
    });
  };

  DesktopDirectoryHandle.prototype.resolve = async function (child) {
    if (!child || child._root !== this._root) return null;
    if (child._path === this._path) return [];
    var prefix = this._path === "" ? "" : this._path + "/";
    var path = String(child._path);
    if (prefix !== "" && path.indexOf(prefix) !== 0) return null;
    return path.slice(prefix.length).split("/");
  };

  DesktopFileHandle.prototype._setMeta = function (entry) {
    this._meta = entry;
    this._metaAt = Date.now();
  };

  DesktopFileHandle.prototype.getFile = async function () {
    var entry = this._meta && Date.now() - this._metaAt < META_FRESH_MS ? this._meta : null;
    this._meta = null;  // a kept entry serves once
    if (!entry) {
      entry = await invoke("folder_stat", { root: this._root, path: this._path });
      if (entry === null || entry === undefined) throw notThereFile(this._path);
      if (entry.kind !== "file") throw folderNotFile(this._path);
    }
    return new DesktopFile(this, entry);
  };

  DesktopFileHandle.prototype.createWritable = async function () {
    return new DesktopWritable(this);
  };

  // ------------------------------------------------------------------ files

  function DesktopFile(handle, entry) {
    this.name = handle.name;
    this.size = entry.size;
    this.lastModified = Math.floor(entry.mtime);
    this.type = "";
    this.webkitRelativePath = "";
    hidden(this, "_h", handle);
  }

  DesktopFile.prototype.arrayBuffer = async function () {
    var answer = await invoke("folder_read", { root: this._h._root, path: this._h._path });
    if (isArrayBuffer(answer)) return answer;
    if (isView(answer)) return copyOfView(answer).buffer;
    if (Array.isArray(answer) && answer.every(function (b) { return typeof b === "number"; })) {
      return Uint8Array.from(answer).buffer;
    }
    throw folderError("NotReadableError", "Nieoczekiwana odpowiedź aplikacji przy odczycie pliku");
  };

  DesktopFile.prototype.bytes = async function () {
    return new Uint8Array(await this.arrayBuffer());
  };

  DesktopFile.prototype.text = async function () {
    return new TextDecoder("utf-8").decode(await this.arrayBuffer());
  };

  // ---------------------------------------------------------------- writers

  // Collects the whole file and sends it in one piece when closed.
  function DesktopWritable(handle) {
    this._h = handle;
    this._chunks = [];  // byte arrays, or promises of them (a Blob being read), in order
    this._done = false;
  }

  function toBytes(data) {
    if (typeof data === "string") return new TextEncoder().encode(data);
    if (isArrayBuffer(data)) return new Uint8Array(data.slice(0));
    if (isView(data)) return copyOfView(data);
    if (isBlob(data)) return data.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
    throw new TypeError("Nieobsługiwany rodzaj danych do zapisu");
  }

  DesktopWritable.prototype.write = async function (data) {
    if (this._done) throw new TypeError(CLOSED);
    if (data !== null && typeof data === "object" && !isArrayBuffer(data) && !isView(data) && !isBlob(data)) {
      if (data.type !== "write" || (data.position !== null && data.position !== undefined)) {
        throw folderError("NotSupportedError", WHOLE_FILE_ONLY);
      }
      data = data.data;
    }
    var bytes = toBytes(data);
    this._chunks.push(bytes);
    await bytes;
  };

  DesktopWritable.prototype.seek = async function () {
    throw folderError("NotSupportedError", WHOLE_FILE_ONLY);
  };

  DesktopWritable.prototype.truncate = async function () {
    throw folderError("NotSupportedError", WHOLE_FILE_ONLY);
  };

  DesktopWritable.prototype.close = async function () {
    if (this._done) throw new TypeError(CLOSED);
    this._done = true;
    var chunks = this._chunks;
    this._chunks = [];
    var parts = await Promise.all(chunks);
    // Every part is already the writer's own copy: a file written in one piece
    // goes as it is, without another copy of its bytes.
    var body = parts.length === 1 ? parts[0] : null;
    if (!body) {
      var total = 0;
      parts.forEach(function (part) { total += part.byteLength; });
      body = new Uint8Array(total);
      var at = 0;
      parts.forEach(function (part) {
        body.set(part, at);
        at += part.byteLength;
      });
    }
    var handle = this._h;
    var entry = await invoke("folder_write", body, {
      headers: { "x-orvela-root": handle._root, "x-orvela-path": encodeURIComponent(handle._path) }
    });
    handle._setMeta(entry);
  };

  DesktopWritable.prototype.abort = async function () {
    this._done = true;
    this._chunks = [];
  };

  // ------------------------------------------------------------ entry points

  async function showDirectoryPicker() {
    var picked = await invoke("folder_pick", {});
    if (picked === null || picked === undefined) throw folderError("AbortError", "Wybór folderu anulowany.");
    return new DesktopDirectoryHandle(picked.id, "", picked.name);
  }

  function reviveDirectoryHandle(stored) {
    if (!stored || typeof stored !== "object" || stored.kind !== "directory" ||
        typeof stored._root !== "string" || stored._root === "") {
      return null;
    }
    var path = typeof stored._path === "string" ? stored._path : "";
    var name = stored.name === null || stored.name === undefined ? "" : String(stored.name);
    return new DesktopDirectoryHandle(stored._root, path, name);
  }

  var desktop = window.OrvelaDesktop && typeof window.OrvelaDesktop === "object" ? window.OrvelaDesktop : {};
  desktop.folder = {
    showDirectoryPicker: showDirectoryPicker,
    reviveDirectoryHandle: reviveDirectoryHandle
  };
  window.OrvelaDesktop = desktop;
})();
