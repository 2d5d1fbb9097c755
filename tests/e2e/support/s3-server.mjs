// s3rver on loopback behind a front that checks every request's Signature Version 4 with the vendor's own
// signer, as Amazon would: s3rver itself does not check version 4 signatures.
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Sha256 } from "@aws-crypto/sha256-js";
import { SignatureV4 } from "@smithy/signature-v4";
import S3rver from "s3rver";

export const accessKeyId = "S3RVER";
export const secretAccessKey = "S3RVER";

/** The signature the vendor's signer gives for the request as it arrived, over the headers it names. */
export async function vendorSignature({ method, path, headers, region, secret = secretAccessKey }) {
  const auth = headers.authorization ?? "";
  const signedHeaders = /SignedHeaders=([^,]+)/.exec(auth)?.[1].split(";") ?? [];
  const [pathname, search = ""] = path.split("?");
  const query = {};
  for (const pair of search.split("&").filter(Boolean)) {
    const [k, v = ""] = pair.split("=");
    query[decodeURIComponent(k)] = decodeURIComponent(v);
  }
  const signedOnly = {};
  for (const name of signedHeaders) signedOnly[name] = headers[name];
  const amzDate = headers["x-amz-date"];
  const signingDate = new Date(`${amzDate.slice(0, 4)}-${amzDate.slice(4, 6)}-${amzDate.slice(6, 8)}T${amzDate.slice(9, 11)}:${amzDate.slice(11, 13)}:${amzDate.slice(13, 15)}Z`);
  const signer = new SignatureV4({ credentials: { accessKeyId, secretAccessKey: secret }, region, service: "s3", sha256: Sha256, uriEscapePath: false, applyChecksum: false });
  const [hostname, port] = (headers.host ?? "").split(":");
  const signed = await signer.sign(
    { method, protocol: "http:", hostname, port: port ? Number(port) : undefined, path: pathname, query, headers: signedOnly },
    { signingDate, unsignableHeaders: new Set(), signableHeaders: new Set(signedHeaders) },
  );
  return /Signature=([0-9a-f]+)/.exec(signed.headers.authorization)?.[1];
}

export async function startS3({ bucket = "sync", region = "eu-west-1" } = {}) {
  const directory = mkdtempSync(join(tmpdir(), "quilvane-s3-"));
  const backend = new S3rver({ address: "127.0.0.1", port: 0, silent: true, directory, configureBuckets: [{ name: bucket }] });
  const { port: backendPort } = await backend.run();
  const requests = [];
  const front = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      const provided = /Signature=([0-9a-f]+)/.exec(req.headers.authorization ?? "")?.[1];
      let expected;
      try {
        expected = await vendorSignature({ method: req.method, path: req.url, headers: req.headers, region });
      } catch (error) {
        expected = `unsignable: ${error.message}`;
      }
      const bodyHash = createHash("sha256").update(body).digest("hex");
      const signedHeaders = /SignedHeaders=([^,]+)/.exec(req.headers.authorization ?? "")?.[1] ?? "";
      requests.push({ method: req.method, path: req.url, signedHeaders, ok: provided === expected && req.headers["x-amz-content-sha256"] === bodyHash });
      if (!provided || provided !== expected || req.headers["x-amz-content-sha256"] !== bodyHash) {
        res.writeHead(403, { "content-type": "application/xml" });
        res.end("<Error><Code>SignatureDoesNotMatch</Code></Error>");
        return;
      }
      const forward = httpRequest({ host: "127.0.0.1", port: backendPort, method: req.method, path: req.url, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      forward.on("error", () => {
        res.writeHead(502);
        res.end();
      });
      forward.end(body);
    });
  });
  await new Promise((done) => front.listen(0, "127.0.0.1", done));
  const endpoint = `http://127.0.0.1:${front.address().port}`;
  return {
    endpoint,
    bucket,
    region,
    requests,
    async stop() {
      await new Promise((done) => front.close(done));
      await backend.close();
      rmSync(directory, { recursive: true, force: true });
    },
  };
}
