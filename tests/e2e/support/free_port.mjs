// A loopback port nothing listens on now, for a server a test or a bench starts itself.
import { createServer } from "node:net";

export function freePort() {
  return new Promise((done, failed) => {
    const server = createServer();
    server.on("error", failed);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}
