// Reads gzip-compressed pprof profiles with pprof-format and prints, as one JSON array (one
// entry per file, in order), what a conforming reader sees in them, so C++ tests can check our
// profile writer against an independent decoder. Usage: node pprof-dump.mjs file...
//
// Each entry: { "sampleTypes": [[type, unit]...], "periodType": [type, unit], "period": n,
//   "durationNanos": n, "samples": [{ "values": [n...], "labels": {key: str or num},
//   "stack": [function name of each line, innermost first] }],
//   "mappings": [{ "file", "buildId" }] }   or { "error": text } when the file is rejected.
// Numbers are JSON numbers (profiles here stay well below 2^53).
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { Profile } from 'pprof-format';

function dump(file) {
  const p = Profile.decode(gunzipSync(readFileSync(file)));
  const str = (i) => p.stringTable.strings[Number(i)];
  const vt = (v) => [str(v.type), str(v.unit)];
  const functions = new Map(p.function.map((f) => [Number(f.id), str(f.name)]));
  const locations = new Map(p.location.map((l) => [Number(l.id), l]));
  return {
    sampleTypes: p.sampleType.map(vt),
    periodType: p.periodType ? vt(p.periodType) : null,
    period: Number(p.period),
    durationNanos: Number(p.durationNanos),
    samples: p.sample.map((s) => ({
      values: s.value.map(Number),
      labels: Object.fromEntries(s.label.map((l) => [str(l.key), Number(l.str) ? str(l.str) : Number(l.num)])),
      stack: s.locationId.flatMap((id) => {
        const loc = locations.get(Number(id));
        if (!loc) throw new Error(`sample refers to missing location ${id}`);
        return loc.line.map((line) => functions.get(Number(line.functionId)) ?? '');
      }),
    })),
    mappings: p.mapping.map((m) => ({ file: str(m.filename), buildId: str(m.buildId) })),
  };
}

const out = process.argv.slice(2).map((file) => {
  try {
    return dump(file);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(out) + '\n');
