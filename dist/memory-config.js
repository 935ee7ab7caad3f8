/* The memory service's address for the pages (OrvelaMemory, the sign-in page's access check). */
(function () {
  "use strict";
  var DEPLOYMENT = /*@deployment*/{};
  window.ORVELA_MEMORY_ENDPOINT = DEPLOYMENT.memory_endpoint || "";
})();
