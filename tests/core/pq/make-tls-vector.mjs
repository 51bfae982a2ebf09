// Writes tls-vector.json: an ML-DSA-44 key and its signature over a TLS 1.3 server
// CertificateVerify content (64 spaces, the context string, a zero byte, then a transcript hash
// of 32 bytes 0x00..0x1f), empty context, from @noble/post-quantum and a fixed seed. Run once by
// hand (node make-tls-vector.mjs > tls-vector.json); the output is committed.
import { createHash } from 'node:crypto';
import { ml_dsa44 } from '@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const seed = new Uint8Array(createHash('sha256').update('velmora pq tls').digest());
const { publicKey, secretKey } = ml_dsa44.keygen(seed);
const transcriptHash = Uint8Array.from({ length: 32 }, (_, i) => i);
const content = Buffer.concat([Buffer.alloc(64, 0x20), Buffer.from('TLS 1.3, server CertificateVerify'), Buffer.from([0]), transcriptHash]);
const signature = ml_dsa44.sign(content, secretKey, { extraEntropy: false });
console.log(JSON.stringify({ generator: '@noble/post-quantum 0.8.0', scheme: '0904', publicKey: hex(publicKey), transcriptHash: hex(transcriptHash), signature: hex(signature) }, null, 1));
