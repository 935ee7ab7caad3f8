// The chat page's entry: the frame builds the page context and starts the
// page; each module takes the context in install().
import { boot } from "./frame.js";
import * as files from "./files.js";
import * as turns from "./turns.js";
import * as diagram from "./diagram.js";
import * as modelAccounts from "./model-accounts.js";
import * as folderMenu from "./folder-menu.js";

boot([files, turns, diagram, modelAccounts, folderMenu]);
