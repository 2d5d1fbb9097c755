// The WebDAV and S3 servers of these tests, for the unit tables that carry data through each remote: both
// started on loopback, the settings that reach them written as JSON to the file named first
// ({ webdav, s3 }, in the shape the program stores them in), and both stopped at SIGTERM or once the process
// that started this one has gone.
//
//   node tests/e2e/support/serve-remotes.mjs <file>
import { renameSync, writeFileSync } from "node:fs";

import { accessKeyId, secretAccessKey, startS3 } from "./s3-server.mjs";
import { startWebDav } from "./webdav-server.mjs";

const [file] = process.argv.slice(2);
const parent = process.ppid;
const webdav = await startWebDav();
const s3 = await startS3();

let stopping;
const stop = () => {
  stopping ??= Promise.allSettled([webdav.stop(), s3.stop()]).then(() => process.exit(0));
  return stopping;
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
setInterval(() => {
  try {
    process.kill(parent, 0);
  } catch {
    stop();
  }
}, 500);

const remote = { enabled: true, autoSync: false, remoteRoot: "sync", profile: "data-table" };
const settings = {
  webdav: { ...remote, baseUrl: webdav.url, username: webdav.user, password: webdav.password },
  s3: { ...remote, region: s3.region, bucket: s3.bucket, accessKeyId, secretAccessKey, endpoint: s3.endpoint },
};
writeFileSync(`${file}.part`, JSON.stringify(settings));
renameSync(`${file}.part`, file);
