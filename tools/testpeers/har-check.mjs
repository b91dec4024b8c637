// Checks the HAR documents in the files named on the command line against the HAR 1.2 schema
// of har-validator. Prints "valid" for each, or the schema's complaints and exits with 1.
import { readFileSync } from 'node:fs';
import validate from 'har-validator';

let failed = false;
for (const file of process.argv.slice(2)) {
  try {
    await validate.har(JSON.parse(readFileSync(file, 'utf8')));
    console.log('valid');
  } catch (e) {
    failed = true;
    console.log(JSON.stringify(e.errors ?? String(e)));
  }
}
process.exit(failed ? 1 : 0);
