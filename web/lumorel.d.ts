// TypeScript declarations of the JavaScript API that lumorel-shell gives a web app:
// window.Lumorel (live updates), window.SecureStorage (keychain texts), window.SplashScreen and
// window.LumorelApp (the URLs the app is opened with). Every method returns a promise; a method with
// nothing to answer resolves with undefined. A rejection is an Error with `message`, a `code` from
// LumorelErrorCode, and `data` where a method says so. Plug-ins that the shell did not load are absent
// from window. tests/browser/test_typed_answers.sh checks these declarations against the answers the real shell
// gives, under tsc --strict --exactOptionalPropertyTypes.

export interface PluginListenerHandle {
  remove(): Promise<void>;
}

/**
 * The `code` of every rejection, one list for the three plug-ins and the shell. Tell failures apart by
 * it: the messages are for people and may name the value that failed.
 * - "INVALID_ARGUMENT": an option is missing, has the wrong kind of value or is out of bounds.
 * - "NOT_ALLOWED": the plug-in configuration does not allow the method or the option (allowModifyUrl,
 *   allowModifyAppId, allowManualBundleError, allowPreview).
 * - "NOT_FOUND": no bundle or preview with that id is kept on this device.
 * - "REFUSED": the bundle exists but may not take this: deleting the current, next or builtin bundle,
 *   marking builtin as failed, deleting the preview being shown.
 * - "RELOAD_FAILED": the web view could not be pointed at the bundle (set, reload, reset).
 * - "DOWNLOAD_FAILED": a download, its checksum, decryption or unpacking failed.
 * - "UPDATE_CHECK_FAILED": the update service could not be asked or answered with a failure (getLatest,
 *   getBundleDownloadSize).
 * - "STORAGE_FAILED": state the method keeps on the device could not be written (setMultiDelay,
 *   cancelDelay, the preview fallback).
 * - "PREVIEW_FAILED": a preview could not be applied, left or updated.
 * - "STORE_FAILED": the store lookup or opening the store page failed.
 * - "NOT_SUPPORTED": not available on this platform (the in-app update methods).
 * - "UNAVAILABLE": the plug-in cannot answer: it stopped its start-up, is not loaded yet or no longer
 *   is; or the page has no bridge to the shell.
 * - "UNIMPLEMENTED": the plug-in has no such method.
 * - The channel calls' codes (ChannelErrorCode) and SecureStorage's (SecureStorageErrorCode).
 */
export type LumorelErrorCode =
  | 'INVALID_ARGUMENT'
  | 'NOT_ALLOWED'
  | 'NOT_FOUND'
  | 'REFUSED'
  | 'RELOAD_FAILED'
  | 'DOWNLOAD_FAILED'
  | 'UPDATE_CHECK_FAILED'
  | 'STORAGE_FAILED'
  | 'PREVIEW_FAILED'
  | 'STORE_FAILED'
  | 'NOT_SUPPORTED'
  | 'UNAVAILABLE'
  | 'UNIMPLEMENTED'
  | 'SETCHANNEL_INVALID_PARAMS'
  | 'SETCHANNEL_FAILED'
  | 'SETCHANNEL_PERSISTENCE_FAILED'
  | 'UNSETCHANNEL_FAILED'
  | 'UNSETCHANNEL_PERSISTENCE_FAILED'
  | 'GETCHANNEL_FAILED'
  | 'GETCHANNEL_PERSISTENCE_FAILED'
  | 'LISTCHANNELS_FAILED'
  | 'missingKey'
  | 'invalidData'
  | 'osError'
  | 'unknownError';

/** A rejection from a plug-in. */
export interface PluginError extends Error {
  code: LumorelErrorCode;
  /** Only where a method documents it (the channel calls). */
  data?: unknown;
}

// ---------------------------------------------------------------- Lumorel: shared shapes

export type BundleStatus = 'success' | 'error' | 'pending' | 'deleted' | 'deleting' | 'downloading';

/** A bundle as results and events carry it. All values are texts. */
export interface BundleInfo {
  id: string;
  version: string;
  downloaded: string;
  checksum: string;
  status: BundleStatus | string;
  link?: string;
  comment?: string;
}

export interface BundleResult {
  bundle: BundleInfo;
}

/** One file of a manifest download. */
export interface ManifestEntry {
  file_name?: string;
  file_hash?: string;
  download_url?: string;
  [key: string]: unknown;
}

/**
 * One condition that holds a downloaded update back until it is met:
 * - "background": the app stayed in the background longer than `value` milliseconds (empty = "0");
 *   measured when the app returns to the foreground (and at start-up, when the last run ended in the
 *   background), from the time it went there. A run that ended in the foreground, the usual way to
 *   quit a desktop app, left no stay behind: the condition is not met by the next start;
 * - "kill": the app was ended and started again (`value` ignored); met at the next start;
 * - "nativeVersion": the native app reached the semantic version `value`;
 * - "date": `value` has passed (2025-01-31T18:00:00.000Z, 2025-01-31T18:00:00Z, or the same without
 *   the zone in the device's local time).
 * Any other kind is read as "background". A number `value` (60000) counts as its decimal text.
 *
 * Conditions are checked at three moments only: when the plug-in starts, when the app moves to the
 * background, and when it returns to the foreground ("nativeVersion" and "date" at each of them). A met
 * condition is removed then; nothing installs at that moment. A pending update is installed at the next
 * chance once none remains: the next move to the background, or the next direct update of a check.
 * So a 4 s "background" condition met by a stay of a minute is removed at the return to the foreground,
 * and the update installs at the following move to the background, not during the stay that met it.
 */
export interface DelayCondition {
  kind: 'background' | 'kill' | 'nativeVersion' | 'date' | string;
  value?: string | number;
}

/** What getMissingBundleFiles answers: the entries of the manifest this device has no file for. */
export interface MissingBundleFiles {
  missing: ManifestEntry[];
  total: number;
  missingCount: number;
  reusableCount: number;
}

/** What getBundleDownloadSize answers: what the service knows of the files' sizes, in bytes. */
export interface BundleDownloadSize {
  totalSize: number;
  knownFiles: number;
  unknownFiles: number;
  /** `size` is absent for a file the service does not know. */
  files: { file_name: string; file_hash: string; size?: number }[];
  /** The service could not be asked: "request_error", "timeout_error", "response_error", "parse_error"
   * (the counts are then 0). */
  error?: string;
}

/** The update service's answer to an update check. Absent values are left out. */
export interface LatestVersion {
  /** "" when the service named none (filled with the current version for "up_to_date" and "blocked"). */
  version: string;
  checksum: string;
  url: string;
  message?: string;
  error?: string;
  kind?: 'up_to_date' | 'blocked' | 'failed' | string;
  sessionKey?: string;
  major?: boolean;
  breaking?: boolean;
  data?: Record<string, string>;
  manifest?: ManifestEntry[];
  /** The publisher's signature of the manifest (present only when the service sent one). */
  manifestSignature?: string;
  /** With includeBundleSize and a manifest. */
  missing?: MissingBundleFiles;
  /** With includeBundleSize and a manifest. */
  downloadSize?: BundleDownloadSize;
  link?: string;
  comment?: string;
  /** The signed release statement as the service sent it (present only when it sent one). */
  statement?: string;
  /** Its signature in base64 (present only when the service sent one). */
  statementSignature?: string;
  /** The HTTP status of the service's answer; 0 when there was none. */
  statusCode: number;
}

/** What setChannel and unsetChannel resolve with; every key is present ("" when the service gave none). */
export interface ChannelResult {
  status: string;
  error: string;
  message: string;
}

/** What getChannel resolves with; status "default" when the service knows no channel for this device
 * and the device's own default channel is reported. */
export interface GetChannelResult {
  channel: string;
  status: string;
  error: string;
  message: string;
  /** Whether the device may choose its own channel. */
  allowSet: boolean;
}

export interface ChannelInfo {
  id: number;
  /** "" when the service gave none. */
  name: string;
  public: boolean;
  allow_self_set: boolean;
}

/** Codes of a rejected channel call. */
export type ChannelErrorCode =
  | "SETCHANNEL_INVALID_PARAMS"
  | "SETCHANNEL_FAILED"
  | "SETCHANNEL_PERSISTENCE_FAILED"
  | "UNSETCHANNEL_FAILED"
  | "UNSETCHANNEL_PERSISTENCE_FAILED"
  | "GETCHANNEL_FAILED"
  | "GETCHANNEL_PERSISTENCE_FAILED"
  | "LISTCHANNELS_FAILED";

/** The data of a rejected channel call (absent for the *_PERSISTENCE_FAILED codes). */
export interface ChannelErrorData {
  message: string;
  error: "missing_parameter" | "missing_config" | "channel_private" | "request_failed";
}

/** One previewed bundle kept on this device. Times are ISO 8601 texts in UTC with milliseconds. */
export interface PreviewEntry {
  id: string;
  bundle: BundleInfo;
  createdAt: string;
  updatedAt: string;
  /** When the bundle was last the one shown; the list is sorted by it, newest first. */
  lastUsed: string;
  /** A session is active and this is the bundle shown. */
  isActive: boolean;
  /** The version name when none was given. */
  name?: string;
  source?: string;
  appId?: string;
  payloadUrl?: string;
}

/** Options of startPreviewSession. Blank texts, "undefined" and "null" count as absent. */
export interface PreviewSessionOptions {
  /** The app id the update service is asked with during the session. */
  appId?: string;
  /** An http or https address (lower-case scheme) answering with a PreviewPayload. */
  payloadUrl?: string;
  name?: string;
  source?: string;
}

/** What a preview's payload URL answers with; every key is optional. */
export interface PreviewPayload {
  version?: string;
  url?: string;
  checksum?: string;
  sessionKey?: string;
  manifest?: ManifestEntry[];
  manifestSignature?: string;
  /** The signed release statement of the previewed release, and its signature (base64). */
  statement?: string;
  statementSignature?: string;
  message?: string;
  error?: string;
}

export interface PreviewUpdateResult {
  /** Absent only without an id, while the normal bundle (no preview) is shown. */
  preview?: PreviewEntry;
  latestVersion: string;
  upToDate: boolean;
  updated: boolean;
  bundle: BundleInfo;
}

export interface WebViewErrorReport {
  type?: string;
  message?: string;
  source?: string;
  line?: string;
  lineno?: string;
  column?: string;
  colno?: string;
  stack?: string;
  tag_name?: string;
  href?: string;
  user_agent?: string;
  session_id?: string;
  duration_ms?: string;
  page_started_at?: string;
  previous_session_id?: string;
  previous_href?: string;
  previous_started_at?: string;
  previous_updated_at?: string;
}

/** What getAppUpdateInfo answers. The store keys are present only when the store knows the app. */
export interface AppUpdateInfo {
  /** The app package's versionName ("0.0.0" without one). */
  currentVersionName: string;
  /** The app package's buildNumber ("0" without one). */
  currentVersionCode: string;
  /** 1: no update available (also when the store does not know the app), 2: an update is available. */
  updateAvailability: 1 | 2;
  availableVersionName?: string;
  availableVersionCode?: string;
  availableVersionReleaseDate?: string;
  minimumOsVersion?: string;
  /** Always false when present: the desktop has no in-app update. */
  immediateUpdateAllowed?: boolean;
  flexibleUpdateAllowed?: boolean;
}

// ---------------------------------------------------------------- Lumorel: events

export interface LumorelEvents {
  /** Progress of a download, 0…100. */
  download: { percent: number; bundle?: BundleInfo };
  downloadComplete: BundleResult;
  downloadFailed: { version: string };
  /** Retained in download-only modes: a listener added later still receives the last one. */
  updateAvailable: BundleResult;
  noNeedUpdate: BundleResult;
  updateCheckResult: {
    kind?: string;
    error?: string;
    message?: string;
    statusCode?: number;
    version?: string;
    bundle?: BundleInfo;
  };
  breakingAvailable: { version: string };
  majorAvailable: { version: string };
  appReloaded: Record<string, never>;
  /** Retained. */
  appReady: { bundle: BundleInfo; status: string };
  updateFailed: BundleResult;
  /** Retained. */
  set: BundleResult;
  setNext: BundleResult;
  channelPrivate: { channel: string; message: string };
}

// ---------------------------------------------------------------- Lumorel: methods

export interface LumorelPlugin {
  download(options: {
    url: string;
    version: string;
    sessionKey?: string;
    checksum?: string;
    manifest?: ManifestEntry[];
    /** The release's signature of its manifest; with a `publicKey` configured a manifest needs it. */
    manifestSignature?: string;
    /**
     * getLatest's `statement` and `statementSignature`: with `releaseStatements` "verify" the release is
     * held to them; with "required" a download without them is refused (code DOWNLOAD_FAILED).
     */
    statement?: string;
    statementSignature?: string;
  }): Promise<BundleInfo>;
  /**
   * Need `allowModifyUrl`. An http or https URL, or "" to switch the endpoint off; any other scheme
   * is refused. Kept across launches with `persistModifyUrl`.
   */
  setUpdateUrl(options: { url: string }): Promise<void>;
  setStatsUrl(options: { url: string }): Promise<void>;
  setChannelUrl(options: { url: string }): Promise<void>;
  /** Resolves right before the page reloads on the bundle (so the page that asked hears it). */
  set(options: { id: string }): Promise<void>;
  /**
   * Need `allowPreview`. Remembers the running bundle as the one to come back to and starts a
   * session: automatic updates, the rollback check and statistics stand still until it ends. No
   * bundle is switched; `set` or `setPreview` shows one. A second call keeps the first fallback.
   */
  startPreviewSession(options?: PreviewSessionOptions): Promise<void>;
  listPreviews(): Promise<{
    previews: PreviewEntry[];
    currentBundle: BundleInfo;
    current?: PreviewEntry;
    liveBundle?: BundleInfo;
  }>;
  /** Resolves right before the page reloads on the preview. */
  setPreview(options: { id: string }): Promise<void>;
  /**
   * Returns to the fallback bundle and restores what the session changed; resolves right before the
   * page reloads, or at once outside a session. Automatic work resumes when the restored page calls
   * `notifyAppReady`, or after `appReadyTimeout` if it never does. The previews stay on the device for
   * `setPreview`.
   */
  resetPreview(): Promise<void>;
  /** Removes the record; the bundle itself too unless it is the fallback, the next bundle or builtin. */
  deletePreview(options: { id: string }): Promise<{ removed: boolean; deleted: boolean }>;
  /**
   * Reads the preview's payload URL; never downloads. Without an id, during a session: the session's
   * own payload URL against the bundle shown now (also before any preview bundle exists).
   */
  checkPreviewUpdate(options?: { id?: string }): Promise<PreviewUpdateResult>;
  /**
   * Installs a newer bundle named by the payload (switching to it when it is the preview shown: then it
   * resolves right before the page reloads). Without an id, during a session: the session's own
   * payload, installed and shown.
   */
  updatePreview(options?: { id?: string }): Promise<PreviewUpdateResult>;
  list(options?: { raw?: boolean }): Promise<{ bundles: BundleInfo[] }>;
  /** Refused for the current, the next and the builtin bundle. */
  delete(options: { id: string }): Promise<void>;
  /** Needs `allowManualBundleError`; refused for "builtin". Resolves with the bundle marked "error". */
  setBundleError(options: { id: string }): Promise<BundleResult>;
  /**
   * Resolves right before the page reloads on the bundle it went back to. `toLastSuccessful` returns to
   * the fallback, the bundle last confirmed as running; on builtin that is builtin itself (every return
   * to builtin makes it the fallback), so it stays there.
   */
  reset(options?: { toLastSuccessful?: boolean; usePendingBundle?: boolean }): Promise<void>;
  current(): Promise<{ bundle: BundleInfo; native: string }>;
  /** Resolves right before the page reloads (on the pending bundle when one waits). */
  reload(): Promise<void>;
  notifyAppReady(): Promise<BundleResult>;
  /** Replaces every stored condition; an update installs only once none remains. */
  setMultiDelay(options: { delayConditions: DelayCondition[] }): Promise<void>;
  cancelDelay(): Promise<void>;
  getLatest(options?: { channel?: string; includeBundleSize?: boolean; appId?: string }): Promise<LatestVersion>;
  getMissingBundleFiles(options: { manifest: ManifestEntry[]; sessionKey?: string }): Promise<MissingBundleFiles>;
  /** Asks the update service (`<updateUrl>/manifest_size`); a service that cannot be asked gives `error`. */
  getBundleDownloadSize(options: { manifest: ManifestEntry[]; version?: string }): Promise<BundleDownloadSize>;
  triggerUpdateCheck(): Promise<{ status: string; queued: boolean }>;
  /** Asks the service for this channel and keeps it as the device's choice across launches. With
   * triggerAutoUpdate (and automatic updates on) an update check with download starts afterwards.
   * Rejects with a ChannelErrorCode and ChannelErrorData; a private channel also sends "channelPrivate". */
  setChannel(options: { channel: string; triggerAutoUpdate?: boolean }): Promise<ChannelResult>;
  /** Forgets the device's choice (no request); the configured defaultChannel applies again. */
  unsetChannel(options?: { triggerAutoUpdate?: boolean }): Promise<ChannelResult>;
  reportWebViewError(report: WebViewErrorReport): Promise<void>;
  /** The channel the service assigns to this device; a named channel becomes the device's choice. */
  getChannel(): Promise<GetChannelResult>;
  /** The channels a device may see: public ones and those it may choose itself. */
  listChannels(): Promise<{ channels: ChannelInfo[] }>;
  /** Sent with every request to the update service; "" clears it. Kept across launches with `persistCustomId`. */
  /** At most 1,024 bytes (a channel 128, a download's version 255): longer is rejected with code "INVALID_ARGUMENT". */
  setCustomId(options: { customId: string }): Promise<void>;
  getDeviceId(): Promise<{ deviceId: string }>;
  getPluginVersion(): Promise<{ version: string }>;
  next(options: { id: string }): Promise<BundleInfo>;
  isAutoUpdateEnabled(): Promise<{ enabled: boolean }>;
  getBuiltinVersion(): Promise<{ version: string }>;
  isAutoUpdateAvailable(): Promise<{ available: boolean }>;
  /** Resolves with the next bundle, or with undefined when none is scheduled. */
  getNextBundle(): Promise<BundleInfo | undefined>;
  /** Read once: the bundle that failed last, or undefined. */
  getFailedUpdate(): Promise<BundleResult | undefined>;
  setShakeMenu(options: { enabled: boolean }): Promise<void>;
  isShakeMenuEnabled(): Promise<{ enabled: boolean; gesture: 'shake' | 'threeFingerPinch' }>;
  setShakeChannelSelector(options: { enabled: boolean }): Promise<void>;
  isShakeChannelSelectorEnabled(): Promise<{ enabled: boolean }>;
  getAppId(): Promise<{ appId: string }>;
  /** Needs `allowModifyAppId`; not kept across launches. An empty id or one with "/", ".." or control characters is refused. */
  setAppId(options: { appId: string }): Promise<void>;
  getAppUpdateInfo(options?: { country?: string }): Promise<AppUpdateInfo>;
  openAppStore(options?: { appId?: string }): Promise<void>;
  /** Rejects with code "NOT_SUPPORTED". */
  performImmediateUpdate(): Promise<never>;
  /** Rejects with code "NOT_SUPPORTED". */
  startFlexibleUpdate(): Promise<never>;
  /** Rejects with code "NOT_SUPPORTED". */
  completeFlexibleUpdate(): Promise<never>;

  addListener<E extends keyof LumorelEvents>(event: E, listener: (data: LumorelEvents[E]) => void): PluginListenerHandle;
  removeAllListeners(): Promise<void>;
}

// ---------------------------------------------------------------- SecureStorage

/** Rejection codes: "missingKey", "invalidData", "osError", "unknownError". */
export type SecureStorageErrorCode = 'missingKey' | 'invalidData' | 'osError' | 'unknownError';

/**
 * What a SecureStorage call rejects with. Messages: "Empty key", "The data is in an invalid format",
 * "An OS error occurred (<status>)" with the keychain's status code (-25308 when the keyring is locked
 * or there is none: the call fails at once, it never waits for a password prompt), "An unknown error
 * occurred".
 */
export interface SecureStorageError extends Error {
  code: SecureStorageErrorCode;
}

/**
 * Access class kept with the item: 0 when unlocked, 1 when unlocked (this device only), 2 after first
 * unlock, 3 after first unlock (this device only), 4 when a passcode is set (this device only). Other
 * values: 0. The desktop keyring is unlocked as a whole, so the class is recorded, not enforced.
 */
export type KeychainAccess = 0 | 1 | 2 | 3 | 4;

/**
 * Texts in the desktop keychain (the Secret Service), one item per key, visible only to this app id.
 * Keys are stored exactly as given (compose your own prefix, or use createSecureStorage below); a key
 * is at most 1024 bytes without control characters and a value at most 65536 bytes of UTF-8, else
 * "invalidData". `sync` selects synchronisable items for this one call (a synchronisable and a local
 * item of one key are two items); without it the setting of setSynchronizeKeychain applies.
 */
export interface SecureStoragePlugin {
  /** The default for calls without `sync`, for the life of the page's process; without `sync`, unchanged. */
  setSynchronizeKeychain(options: { sync?: boolean }): Promise<void>;
  internalSetItem(options: { prefixedKey: string; data: string; sync?: boolean; access?: KeychainAccess }): Promise<void>;
  /**
   * `data` is null when the key has no item. A keyring that cannot be read (locked, or none) rejects
   * with "osError" (-25308), as a write does: it never reads as "no item".
   */
  internalGetItem(options: { prefixedKey: string; sync?: boolean }): Promise<{ data: string | null }>;
  /** `success` is false when the key had no item. */
  internalRemoveItem(options: { prefixedKey: string; sync?: boolean }): Promise<{ success: boolean }>;
  /** Removes every key that starts with `prefix` (every key without one); stops at the first failure. */
  clearItemsWithPrefix(options?: { prefix?: string; sync?: boolean }): Promise<void>;
  /** Keys that start with `prefix` (every key without one). A keyring that cannot be read rejects with "osError" (-25308), never answers []. */
  getPrefixedKeys(options?: { prefix?: string; sync?: boolean }): Promise<{ keys: string[] }>;

  addListener(event: string, listener: (data: unknown) => void): PluginListenerHandle;
  removeAllListeners(): Promise<void>;
}

/** Per-call options of the web/secure-storage.js wrapper. */
export interface SecureStoreCallOptions {
  sync?: boolean;
}

/**
 * The store web/secure-storage.js makes: keys are the page's own, stored as prefix + key. Stores whose
 * prefixes nest ("app_" and "app_cache_") are independent: each marks its prefix with one item (named
 * prefix + U+FDD0) at its first set, and keys() and clear() of the outer store leave the inner store's
 * items alone. A key or prefix holding U+FDD0 is refused with "invalidData".
 */
export interface SecureStore {
  getKeyPrefix(): string;
  setKeyPrefix(prefix: string): void;
  setSynchronize(sync: boolean): Promise<void>;
  /** null when the key has no item; rejects with "osError" when the keyring cannot be read (as keys() does). */
  get(key: string, options?: SecureStoreCallOptions): Promise<string | null>;
  set(key: string, value: string, options?: SecureStoreCallOptions & { access?: KeychainAccess }): Promise<void>;
  remove(key: string, options?: SecureStoreCallOptions): Promise<boolean>;
  /** The keys under this store's prefix, without it. */
  keys(options?: SecureStoreCallOptions): Promise<string[]>;
  clear(options?: SecureStoreCallOptions): Promise<void>;
}

/** Made by web/secure-storage.js; the prefix defaults to "app_". */
export declare function createSecureStorage(options?: { prefix?: string; plugin?: SecureStoragePlugin }): SecureStore;

// ---------------------------------------------------------------- SplashScreen

export interface SplashScreenPlugin {
  /** Covers the window with splash.png of the app package, or its background colour. */
  show(options?: { autoHide?: boolean; showDuration?: number; showSpinner?: boolean }): Promise<void>;
  hide(): Promise<void>;

  addListener(event: string, listener: (data: unknown) => void): PluginListenerHandle;
  removeAllListeners(): Promise<void>;
}

// ---------------------------------------------------------------- LumorelApp

export interface LumorelAppEvents {
  /**
   * A URL opened while the app runs: `lumorel-shell --app <package> <url>` (what the desktop runs
   * for a scheme registered with --register-scheme), or `--send url <url>`. Kept for the first
   * listener when it arrives before the page listens.
   */
  urlOpen: { url: string };
}

export interface LumorelAppPlugin {
  /** The URL the app was launched with; `url` is absent when there was none. */
  getLaunchUrl(): Promise<{ url?: string }>;

  addListener<E extends keyof LumorelAppEvents>(event: E, listener: (data: LumorelAppEvents[E]) => void): PluginListenerHandle;
  removeAllListeners(): Promise<void>;
}

declare global {
  interface Window {
    Lumorel?: LumorelPlugin;
    SecureStorage?: SecureStoragePlugin;
    createSecureStorage?: typeof createSecureStorage;
    SplashScreen?: SplashScreenPlugin;
    LumorelApp?: LumorelAppPlugin;
  }
}
