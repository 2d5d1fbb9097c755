// A loopback port nothing listens on now, for a server a test or a bench starts itself.
//
// It is drawn below the kernel's ephemeral range (32768 and up), which every outgoing connection of every
// test running beside this one takes its own port from: a port the kernel handed out and took back would be
// the next connection's as likely as the server's, while one from below is taken only by a server that binds it.
import { createServer } from "node:net";

const lowest = 20000;
const past = 32768;

const bindable = (port) =>
  new Promise((done) => {
    const server = createServer();
    server.once("error", () => done(false));
    server.listen(port, "127.0.0.1", () => server.close(() => done(true)));
  });

export async function freePort() {
  for (;;) {
    const port = lowest + Math.floor(Math.random() * (past - lowest));
    if (await bindable(port)) return port;
  }
}
