// ZIP archives for the tests, written by Python's zipfile with deflate.
import { execFileSync } from "node:child_process";

/** A ZIP of `files` (path -> text). */
export function zipOf(files) {
  const script = "import io,json,sys,zipfile\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n" +
    "[z.writestr(k,v) for k,v in json.load(sys.stdin).items()]\nz.close()\nsys.stdout.buffer.write(b.getvalue())";
  return execFileSync("python3", ["-c", script], { input: JSON.stringify(files) });
}
