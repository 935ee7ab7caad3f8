/* The chat services' addresses for the chat pages: the chat API and the chat function. */
(function () {
  "use strict";
  var DEPLOYMENT = /*@deployment*/{};
  window.ORVELA_CZAT_API_ENDPOINT = DEPLOYMENT.czat_api_endpoint || "";
  window.ORVELA_CZAT_CHAT_ENDPOINT = DEPLOYMENT.czat_chat_endpoint || "";
})();
