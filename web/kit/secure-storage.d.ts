export { createSecureStorage } from './lumorel.js';
