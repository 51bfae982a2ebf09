// Cross-checks the core's ML-KEM-768 and ML-DSA against @noble/post-quantum, both ways, over
// random rounds: noble decapsulates what we encapsulated and we decapsulate what noble
// encapsulated to our key (fresh random keys on both sides), our keys from seeds equal noble's,
// and we accept noble's signatures for all three sets and refuse them tampered.
// Usage: node cross.mjs PATH_TO_PQ_TOOL [ROUNDS]
import { spawn } from 'node:child_process';
import { randomBytes, randomInt } from 'node:crypto';
import { createInterface } from 'node:readline';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const [tool, roundsArg] = process.argv.slice(2);
if (!tool) {
  console.error('usage: node cross.mjs PATH_TO_PQ_TOOL [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 30);

const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
const ask = async (line) => {
  child.stdin.write(line + '\n');
  const { value, done } = await lines.next();
  if (done) throw new Error(`the tool ended before answering: ${line.slice(0, 40)}`);
  return value;
};
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures++;
    console.error('FAIL', what);
  }
};

const dsaSets = [[44, ml_dsa44], [65, ml_dsa65], [87, ml_dsa87]];

for (let round = 0; round < rounds; round++) {
  // (a) We encapsulate to noble's key; noble decapsulates.
  const theirs = ml_kem768.keygen();
  const [ct, ss] = (await ask(`kem-encap ${hex(theirs.publicKey)}`)).split(' ');
  check(ss && hex(ml_kem768.decapsulate(bytes(ct), theirs.secretKey)) === ss, `round ${round}: noble's secret for our ciphertext`);

  // (b) Noble encapsulates to a fresh random key of ours; we decapsulate. For a key from seeds,
  // which noble can rebuild, a spoiled ciphertext must give noble's implicit-rejection secret.
  const ourKey = bytes(await ask('kem-new'));
  const sent = ml_kem768.encapsulate(ourKey);
  check((await ask(`kem-decap ${hex(sent.cipherText)}`)) === hex(sent.sharedSecret), `round ${round}: our secret for noble's ciphertext`);

  const d = randomBytes(32), z = randomBytes(32);
  const seeded = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  check((await ask(`kem-seed ${hex(d)} ${hex(z)}`)) === hex(seeded.publicKey), `round ${round}: our key from seeds`);
  const sent2 = ml_kem768.encapsulate(seeded.publicKey);
  const spoiled = sent2.cipherText.slice();
  spoiled[randomInt(spoiled.length)] ^= 1 << randomInt(8);
  check((await ask(`kem-decap ${hex(spoiled)}`)) === hex(ml_kem768.decapsulate(spoiled, seeded.secretKey)),
    `round ${round}: implicit rejection of a spoiled ciphertext`);

  // (c) Noble signs, we verify; spoiled signatures, messages and contexts are refused.
  const [set, alg] = dsaSets[round % 3];
  const keys = alg.keygen();
  const msg = randomBytes(randomInt(0, 300));
  const ctx = round % 2 === 0 ? new Uint8Array(0) : randomBytes(randomInt(1, 256));
  const sig = alg.sign(msg, keys.secretKey, { context: ctx });
  const verify = (s, m, c) => ask(`dsa-verify ${set} ${hex(keys.publicKey)} ${hex(m)} ${hex(c)} ${hex(s)}`);
  check((await verify(sig, msg, ctx)) === 'ok', `round ${round}: ML-DSA-${set} signature accepted`);
  const badSig = sig.slice();
  badSig[randomInt(badSig.length)] ^= 1 << randomInt(8);
  check((await verify(badSig, msg, ctx)) === 'bad', `round ${round}: ML-DSA-${set} spoiled signature refused`);
  const badMsg = new Uint8Array([...msg, 0]);
  check((await verify(sig, badMsg, ctx)) === 'bad', `round ${round}: ML-DSA-${set} longer message refused`);
  const badCtx = ctx.length === 0 ? new Uint8Array([0]) : ctx.map((b, i) => (i === 0 ? b ^ 1 : b));
  check((await verify(sig, msg, badCtx)) === 'bad', `round ${round}: ML-DSA-${set} other context refused`);
}

child.stdin.end();
await new Promise((resolve) => child.on('close', resolve));
console.log(`${rounds} rounds, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
