// The ajv side of validator_peers_bench: ajv 8 with ajv-formats, strict mode
// off, over the same contract texts and documents the benchmark wrote.
// Usage: node ajv_peer.js <work folder> <ajv install folder>
// Prints one line per document: "<name> <nanoseconds per validation>" (the
// best batch's).
"use strict";
const fs = require("fs");
const path = require("path");

const [work, install] = process.argv.slice(2);
const Ajv2020 = require(path.join(install, "node_modules/ajv/dist/2020")).default;
const addFormats = require(path.join(install, "node_modules/ajv-formats")).default;
const plan = JSON.parse(fs.readFileSync(path.join(work, "plan.json"), "utf8"));

function validatorFor(doc) {
  const ajv = new Ajv2020({ strict: false, validateFormats: doc.assert_formats });
  if (doc.assert_formats) addFormats(ajv);
  for (const name of doc.contracts) {
    ajv.addSchema(JSON.parse(fs.readFileSync(path.join(work, "schemas", name + ".schema.json"), "utf8")));
  }
  return ajv.getSchema(doc.schema_id);
}

for (const doc of plan.documents) {
  const validate = validatorFor(doc);
  const value = JSON.parse(fs.readFileSync(path.join(work, doc.file), "utf8"));
  if (!validate(value)) throw new Error(doc.name + " must be valid: " + JSON.stringify(validate.errors));
  // V8 optimises the generated code only after it has run a while.
  const warm = process.hrtime.bigint();
  while (process.hrtime.bigint() - warm < 1000000000n) validate(value);
  // The best batch: other processes on the machine can only slow one down.
  let best = Infinity;
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() - start < BigInt(plan.seconds * 1e9)) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < doc.batch; ++i) validate(value);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / doc.batch);
  }
  console.log(doc.name + " " + best);
}
