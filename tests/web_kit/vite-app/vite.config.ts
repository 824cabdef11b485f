import { defineConfig } from 'vite';
import lumorel from 'lumorel-kit/vite';

// The test hands the server's address, the key files and the tools through the environment.
const server = process.env.KIT_SERVER ?? 'http://127.0.0.1:9';
const release = process.env.KIT_RELEASE_OUT;

export default defineConfig({
  plugins: [
    lumorel({
      identifier: process.env.KIT_APP_ID ?? 'org.lumorel.kittest',
      displayName: 'Kit test app',
      info: { buildNumber: '1' },
      ...(process.env.KIT_PUBLIC_KEY ? { publicKeyFile: process.env.KIT_PUBLIC_KEY } : {}),
      config: {
        plugins: {
          Lumorel: {
            autoUpdate: true,
            updateUrl: `${server}/updates`,
            statsUrl: `${server}/stats`,
            channelUrl: `${server}/channel_self`,
            appReadyTimeout: 10000,
          },
          SecureStorage: {},
          SplashScreen: {},
          Probe: {},
        },
      },
      release: release
        ? {
            out: release,
            ...(process.env.KIT_PRIVATE_KEY ? { key: process.env.KIT_PRIVATE_KEY } : {}),
            // With a token file the release goes to the server's administration API instead.
            ...(process.env.KIT_TOKEN_FILE
              ? { publish: { server, channel: 'production', tokenFile: process.env.KIT_TOKEN_FILE } }
              : {}),
          }
        : false,
    }),
  ],
});
