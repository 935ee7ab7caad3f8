/* Inside the desktop application nothing is measured: these names only keep the
 * site's calls to its analytics loader from failing. Nothing is loaded or sent. */
(function () {
  "use strict";
  window.dataLayer = Array.isArray(window.dataLayer) ? window.dataLayer : [];
  window.gtag = function () {};
  window.ovLoadMetaPixel = function () {};
  if (typeof window.fbq !== "function") window.fbq = function () {};
})();
