import { describe, expect, it } from "vitest";
import { isPlainHttpElsewhere } from "./BackupSync";

describe("a sync address", () => {
  it("is asked about when it is plain http to another machine, read by its host", () => {
    const cases: [string, boolean][] = [
      ["http://dav.example.com/dav/", true],
      [" HTTP://192.168.1.5:8080", true],
      ["http://127.0.0.1.evil.example/", true],
      ["http://localhost@dav.example.com/", true],
      ["http://[fd00::2]:9000", true],
      ["https://dav.example.com/dav/", false],
      ["http://127.0.0.1:8080/dav", false],
      ["http://localhost/dav", false],
      ["http://user:pw@localhost:8080", false],
      ["http://[::1]:9000", false],
      ["", false],
      ["minio.local:9000", false],
    ];
    for (const [address, asked] of cases) expect([address, isPlainHttpElsewhere(address)]).toEqual([address, asked]);
  });
});
