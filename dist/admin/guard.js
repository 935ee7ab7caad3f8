/* Administration panel: only for a signed-in user (the backend checks the role). */
(function () {
  "use strict";
  var token = null;
  try { token = window.localStorage.getItem("dorevarizozev_id_token"); } catch (e) { /* counts as none */ }
  if (!token) location.replace("/zaloguj/?next=%2Fadmin%2F");
})();
