// One PNG chunk, for the tests that build PNG files by hand (the page
// helpers' tables and the browser harness): length, type, data and the CRC
// over type and data.
import zlib from "node:zlib";

export function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0);
  return Buffer.concat([head, data, crc]);
}
