// The Vite plugin: after `vite build` it writes the app package that lumorel-shell runs (public/ with
// the build, app.json, app.config.json) and, when asked, packs the release with lumorel-bundle, so the
// version is typed once, in package.json. Under `vite dev` it prints the command that opens the shell
// on the dev server.
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import path from 'node:path';

const PLUGIN = 'lumorel';

function fail(message) {
  throw new Error(`[${PLUGIN}] ${message}`);
}

function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    fail(`cannot read ${file}: ${error.message}`);
  }
}

function appVersion(options, root) {
  if (options.version) return options.version;
  const manifest = path.join(root, 'package.json');
  if (!existsSync(manifest)) fail(`no version: give "version" or put a package.json at ${root}`);
  const { version } = readJson(manifest);
  if (typeof version !== 'string' || version === '') fail(`${manifest} has no "version"`);
  return version;
}

// The public key goes into the package that every device carries; a private key must never reach it.
function publicKeyText(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    fail(`cannot read the public key ${file}: ${error.message}`);
  }
  if (/PRIVATE KEY/.test(text)) fail(`${file} holds a private key; give the public key (lumorel-bundle keygen writes NAME.public.pem)`);
  if (!/-----BEGIN (RSA )?PUBLIC KEY-----/.test(text)) fail(`${file} is not a PEM public key`);
  return text.trim() + '\n';
}

function appConfig(options) {
  const config = structuredClone(options.config ?? {});
  if (config.server !== undefined) fail('"server" does not belong in the shipped configuration; use lumorel-shell --dev-server');
  config.appId ??= options.identifier;
  config.plugins ??= {};
  config.plugins.Lumorel ??= {};
  if (options.publicKeyFile) config.plugins.Lumorel.publicKey = publicKeyText(options.publicKeyFile);
  return config;
}

function appInfo(options, version) {
  return { ...options.info, versionName: version, identifier: options.identifier, ...(options.displayName ? { displayName: options.displayName } : {}) };
}

// Written beside the final folder and renamed over it, so a failed build never leaves a package
// that mixes two builds.
function writePackage(packageDir, distDir, info, config) {
  const staging = `${packageDir}.partial`;
  rmSync(staging, { recursive: true, force: true });
  mkdirSync(staging, { recursive: true });
  if (distDir) cpSync(distDir, path.join(staging, 'public'), { recursive: true });
  else mkdirSync(path.join(staging, 'public'));
  writeFileSync(path.join(staging, 'app.json'), JSON.stringify(info, null, 2) + '\n');
  writeFileSync(path.join(staging, 'app.config.json'), JSON.stringify(config, null, 2) + '\n');
  rmSync(packageDir, { recursive: true, force: true });
  renameSync(staging, packageDir);
}

function bundleTool(release) {
  return release.tool ?? process.env.LUMOREL_BUNDLE ?? 'lumorel-bundle';
}

function packRelease(release, packageDir, version, log) {
  const out = release.out ?? path.join(path.dirname(packageDir), 'releases', version);
  const args = ['pack', path.join(packageDir, 'public'), '--version', version, '-o', out];
  if (release.key) args.push('--key', release.key);
  if (release.encrypt) args.push('--encrypt');
  if (release.manifest) args.push('--manifest', '--base-url', release.manifest.baseUrl);
  const tool = bundleTool(release);
  const run = spawnSync(tool, args, { encoding: 'utf8' });
  if (run.error) fail(`cannot run ${tool}: ${run.error.message}`);
  if (run.status !== 0) fail(`${tool} ${args.join(' ')} failed (${run.status}):\n${run.stderr || run.stdout}`);
  log(`release ${version} packed in ${out}`);
  return out;
}

// Packs and uploads the release to a running lumorel-server and makes it current on a channel, in one
// step. The administration token comes from a file or LUMOREL_ADMIN_TOKEN, never from the options.
function publishRelease(publish, packageDir, version, release, log) {
  if (!publish.server || !publish.channel) fail('"publish" needs "server" and "channel"');
  const args = ['publish', path.join(packageDir, 'public'), '--server', publish.server, '--channel', publish.channel,
                '--version', version];
  if (publish.rollout !== undefined) args.push('--rollout', String(publish.rollout));
  if (publish.tokenFile) args.push('--token-file', publish.tokenFile);
  if (release.key) args.push('--key', release.key);
  if (release.encrypt) args.push('--encrypt');
  if (release.manifest) args.push('--manifest', '--base-url', release.manifest.baseUrl);
  const tool = bundleTool(release);
  const run = spawnSync(tool, args, { encoding: 'utf8' });
  if (run.error) fail(`cannot run ${tool}: ${run.error.message}`);
  if (run.status !== 0) fail(`${tool} publish failed (${run.status}):\n${run.stderr || run.stdout}`);
  log(`release ${version} published to ${publish.channel} on ${publish.server}`);
}

export function lumorel(options) {
  if (!options || typeof options.identifier !== 'string' || options.identifier === '')
    fail('the "identifier" option (the app id, such as com.example.app) is required');
  let resolved;
  const packageDirOf = () =>
    path.resolve(resolved.root, options.packageDir ?? path.join(path.dirname(path.resolve(resolved.root, resolved.build.outDir)), 'app-package'));

  return {
    name: PLUGIN,
    configResolved(config) {
      resolved = config;
    },
    configureServer(server) {
      server.httpServer?.once('listening', () => {
        const packageDir = packageDirOf();
        // The dev loop needs a package only for its identity and configuration; the page comes
        // from the dev server. A package from an earlier build is kept as it is.
        if (!existsSync(path.join(packageDir, 'app.json'))) {
          writePackage(packageDir, undefined, appInfo(options, appVersion(options, resolved.root)), appConfig(options));
        }
        const address = server.resolvedUrls?.local?.[0] ?? `http://localhost:${server.config.server.port}/`;
        const shell = options.shell ?? 'lumorel-shell';
        resolved.logger.info(`\n  lumorel: open the app on this dev server with\n    ${shell} --app ${packageDir} --dev-server ${address}\n`);
      });
    },
    closeBundle() {
      if (resolved.command !== 'build') return;
      const packageDir = packageDirOf();
      const version = appVersion(options, resolved.root);
      writePackage(packageDir, path.resolve(resolved.root, resolved.build.outDir), appInfo(options, version), appConfig(options));
      resolved.logger.info(`lumorel: app package ${version} written to ${packageDir}`);
      const log = (line) => resolved.logger.info(`lumorel: ${line}`);
      if (options.release?.publish) publishRelease(options.release.publish, packageDir, version, options.release, log);
      else if (options.release) packRelease(options.release, packageDir, version, log);
    },
  };
}

export default lumorel;
