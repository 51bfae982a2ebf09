// Writes vectors.json, the fixed cases of pq_test, from @noble/post-quantum and fixed seeds.
// Run once by hand (node make-vectors.mjs > vectors.json); the output is committed.
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const sha256 = (b) => createHash('sha256').update(b).digest('hex');
// A fixed, readable byte pattern: seed(tag, n) = SHA-256("velmora pq " + tag) cut to n bytes.
const seed = (tag, n = 32) => new Uint8Array(createHash('sha256').update('velmora pq ' + tag).digest()).slice(0, n);

const kem = [0, 1, 2].map((i) => {
  const d = seed(`kem d ${i}`), z = seed(`kem z ${i}`), m = seed(`kem m ${i}`);
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const flip = [0, 555, 1087][i];
  const tampered = cipherText.slice();
  tampered[flip] ^= 1;
  return {
    d: hex(d), z: hex(z), m: hex(m),
    ekSha256: sha256(publicKey), ctSha256: sha256(cipherText), secret: hex(sharedSecret),
    flip, rejected: hex(ml_kem768.decapsulate(tampered, secretKey)),
  };
});

const dsa = [[44, ml_dsa44, ''], [65, ml_dsa65, '0102030405'], [87, ml_dsa87, '']].map(([set, alg, ctx]) => {
  const { publicKey, secretKey } = alg.keygen(seed(`dsa ${set}`));
  const msg = seed(`dsa msg ${set}`, 24);
  const sig = alg.sign(msg, secretKey, { context: Buffer.from(ctx, 'hex'), extraEntropy: false });
  return { set, publicKey: hex(publicKey), message: hex(msg), context: ctx, signature: hex(sig) };
});

console.log(JSON.stringify({ generator: '@noble/post-quantum 0.8.0', kem, dsa }, null, 1));
