// The secure-storage helper as a module. The helper itself is one script shared with pages that load
// it with a <script> tag; importing it defines window.createSecureStorage as well.
import './secure-storage-script.js';

export const createSecureStorage = globalThis.createSecureStorage;
