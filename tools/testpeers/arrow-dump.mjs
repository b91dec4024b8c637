// Reads one Arrow IPC file with apache-arrow and prints, as one JSON document, everything a
// conforming reader sees in it, so C++ tests can compare our writer's output with an independent
// decoder. Usage: node arrow-dump.mjs [file...]   (standard input when no file is given; with
// several files the output is a JSON array of their dumps, in order)
//
// Output:
//   { "schema": { "metadata": {k: v}, "metadataKeys": [k...],
//                 "fields": [ { "name", "type", "timezone" (timestamps only), "nullable",
//                               "metadata": {k: v}, "metadataKeys": [k...] } ] },
//     "batches": [ { "rows": n, "nullCounts": [n per field] } ],
//     "rows": total rows,
//     "columns": [ [value per row of all batches] per field ],
//     "stream": { "schema", "batches": [ { "rows": n } ] }  (or { "error" }) }
// "stream" is the part between the leading magic and the footer read as an IPC stream: its schema
// comes from the leading schema message instead of the footer.
// Values: 8/16/32-bit integers and Bool as JSON numbers/booleans; Int64, UInt64 and timestamps as
// decimal strings of their stored 64-bit value; floats as numbers, with "NaN", "Infinity" and
// "-Infinity" as strings; Utf8 as text; Binary as base64; nulls as null.
import { readFileSync } from 'node:fs';
import { RecordBatchFileReader, RecordBatchStreamReader, Type, TimeUnit, Precision } from 'apache-arrow';

function typeText(type) {
  switch (type.typeId) {
    case Type.Int:
      return `${type.isSigned ? 'Int' : 'UInt'}${type.bitWidth}`;
    case Type.Float:
      return { [Precision.HALF]: 'Float16', [Precision.SINGLE]: 'Float32', [Precision.DOUBLE]: 'Float64' }[type.precision];
    case Type.Utf8:
      return 'Utf8';
    case Type.Binary:
      return 'Binary';
    case Type.Bool:
      return 'Bool';
    case Type.Timestamp:
      return `Timestamp<${TimeUnit[type.unit]}>`;
    default:
      return String(type);
  }
}

function metadataOf(map) {
  const object = {};
  const keys = [];
  for (const [key, value] of map) {
    object[key] = value;
    keys.push(key);
  }
  return { metadata: object, metadataKeys: keys };
}

function floatValue(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  return v;
}

// The values of one column as the reader's getters return them. Timestamps come from the stored
// int64s instead: the getter converts them to milliseconds and would hide the nanoseconds.
function columnValues(vector) {
  const out = [];
  const type = vector.type;
  const data = vector.data;
  if (data.length !== 1) throw new Error('arrow-dump: expected one chunk per column and batch');
  for (let i = 0; i < vector.length; i++) {
    const v = vector.get(i);
    if (v === null || v === undefined) {
      if (vector.isValid(i)) throw new Error(`arrow-dump: valid row ${i} read as ${v}`);
      out.push(null);
      continue;
    }
    switch (type.typeId) {
      case Type.Timestamp:
        out.push(data[0].values[i].toString());
        break;
      case Type.Int:
        out.push(typeof v === 'bigint' ? v.toString() : v);
        break;
      case Type.Float:
        out.push(floatValue(v));
        break;
      case Type.Bool:
      case Type.Utf8:
        out.push(v);
        break;
      case Type.Binary:
        out.push(Buffer.from(v).toString('base64'));
        break;
      default:
        throw new Error(`arrow-dump: no rendering for type ${String(type)}`);
    }
  }
  return out;
}

function schemaOf(schema) {
  const fields = schema.fields.map((f) => {
    const entry = { name: f.name, type: typeText(f.type) };
    if (f.type.typeId === Type.Timestamp) entry.timezone = f.type.timezone ?? null;
    entry.nullable = f.nullable;
    return { ...entry, ...metadataOf(f.metadata) };
  });
  return { ...metadataOf(schema.metadata), fields };
}

// The file's middle part (after the leading magic, up to the footer) read as an IPC stream, the
// way a reader that streams the file sees it: its schema comes from the leading schema message.
function streamView(bytes) {
  try {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const footerLength = view.getInt32(bytes.length - 10, true);
    const reader = RecordBatchStreamReader.from(bytes.subarray(8, bytes.length - 10 - footerLength));
    reader.open();
    const schema = schemaOf(reader.schema);  // gone once the reader has been read to its end
    const batches = [];
    for (const batch of reader) {
      // A stream without batches yields one stand-in batch of its own; it is not in the file.
      if (batch.constructor.name === '_InternalEmptyPlaceholderRecordBatch') continue;
      batches.push({ rows: batch.numRows });
    }
    return { schema, batches };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

function dump(bytes) {
  const reader = RecordBatchFileReader.from(bytes);
  reader.open();
  if (!reader.isFile()) throw new Error('arrow-dump: not an Arrow IPC file');
  const schema = reader.schema;
  const batches = [];
  const columns = schema.fields.map(() => []);
  let rows = 0;
  for (let b = 0; b < reader.numRecordBatches; b++) {
    const batch = reader.readRecordBatch(b);
    if (!batch) throw new Error(`arrow-dump: record batch ${b} of the footer could not be read`);
    const nullCounts = [];
    for (let c = 0; c < schema.fields.length; c++) {
      const vector = batch.getChildAt(c);
      nullCounts.push(vector.nullCount);
      for (const v of columnValues(vector)) columns[c].push(v);
    }
    batches.push({ rows: batch.numRows, nullCounts });
    rows += batch.numRows;
  }
  return { schema: schemaOf(schema), batches, rows, columns, stream: streamView(bytes) };
}

const dumpFile = (source) => dump(new Uint8Array(readFileSync(source)));
const paths = process.argv.slice(2);
const result = paths.length > 1 ? paths.map(dumpFile) : dumpFile(paths[0] ?? 0);
process.stdout.write(JSON.stringify(result) + '\n');
