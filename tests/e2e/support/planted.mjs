// What the tests of outside input share: the address an attacker plants, and a run of the program on a home.
import { createServer } from "node:http";

import { Driver } from "./driver.mjs";

/** A server on loopback that records every request and answers none: the address an attacker plants. */
export async function planted() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization, headers: request.headers });
    response.writeHead(404);
    response.end();
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const host = `127.0.0.1:${server.address().port}`;
  return { url: `http://${host}`, host, requests, close: () => new Promise((done) => server.close(done)) };
}

/** Runs `body` with the program started on `home`, and quits it after. */
export async function withDriver(home, body) {
  const driver = await Driver.start({ home });
  try {
    return await body(driver);
  } finally {
    await driver.quit();
  }
}
