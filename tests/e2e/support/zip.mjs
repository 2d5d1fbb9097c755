// ZIP archives for the tests, written by Python's zipfile with deflate.
import { execFileSync } from "node:child_process";
import { crc32, deflateRawSync } from "node:zlib";

/** A ZIP of `files` (path -> text). */
export function zipOf(files) {
  const script = "import io,json,sys,zipfile\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n" +
    "[z.writestr(k,v) for k,v in json.load(sys.stdin).items()]\nz.close()\nsys.stdout.buffer.write(b.getvalue())";
  return execFileSync("python3", ["-c", script], { input: JSON.stringify(files) });
}

/**
 * A ZIP written by hand, each entry's data packed by the system's own tool for its method (0 stored, 8 deflate,
 * 12 bzip2, 93 zstd, 95 xz); `crc` replaces an entry's checksum.
 */
export function zipWithMethods(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, content, method, crc } of entries) {
    const data = Buffer.from(content);
    const packed = {
      0: () => data,
      8: () => deflateRawSync(data),
      12: () => execFileSync("bzip2", ["-c"], { input: data }),
      93: () => execFileSync("zstd", ["-c", "-q"], { input: data }),
      95: () => execFileSync("xz", ["-c", "--format=xz"], { input: data }),
    }[method]();
    const file = Buffer.from(name);
    const sum = crc ?? crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(63, 4);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(sum >>> 0, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(file.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0300 | 63, 4);
    central.writeUInt16LE(63, 6);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(sum >>> 0, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(file.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, file, packed);
    centrals.push(central, file);
    offset += local.length + file.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}
