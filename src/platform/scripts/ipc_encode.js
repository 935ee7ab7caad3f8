function encodeIpcPayload(payload) {
  if (payload instanceof ArrayBuffer) {
    return { body: payload, contentType: "application/octet-stream" };
  }
  if (ArrayBuffer.isView(payload)) {
    var bytes = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    return { body: bytes.slice(), contentType: "application/octet-stream" };
  }
  return { body: JSON.stringify(payload === undefined ? {} : payload), contentType: "application/json" };
}
