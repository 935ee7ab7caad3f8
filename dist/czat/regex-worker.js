// One regular-expression search of the chat's local mode, away from the page's
// thread: an expression that backtracks without end cannot freeze the chat,
// because the page ends this worker when it takes too long.
//
// Request {pattern, flags ("i" or ""), files: [{path, text}], max}; reply
// {ok: true, hits} with lines "path:N: line" (the line cut to 300 characters),
// or {ok: false, message} when the expression does not compile.
self.onmessage = function (event) {
  "use strict";
  var request = event.data || {};
  var expression;
  try {
    expression = new RegExp(String(request.pattern), request.flags === "i" ? "i" : "");
  } catch (err) {
    self.postMessage({ ok: false, message: String(err && err.message ? err.message : err) });
    return;
  }
  var files = Array.isArray(request.files) ? request.files : [];
  var max = Number(request.max) > 0 ? Number(request.max) : 0;
  var hits = [];
  for (var f = 0; f < files.length && hits.length < max; f++) {
    var lines = String(files[f].text).split("\n");
    for (var i = 0; i < lines.length; i++) {
      if (expression.test(lines[i])) {
        hits.push(files[f].path + ":" + (i + 1) + ": " + lines[i].slice(0, 300));
        if (hits.length >= max) break;
      }
    }
  }
  self.postMessage({ ok: true, hits: hits });
};
