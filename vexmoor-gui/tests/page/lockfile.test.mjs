// The committed lockfile must not record where packages were downloaded from.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

test('lockfile records no download address', () => {
  const text = fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8');
  const lock = JSON.parse(text);
  assert.doesNotMatch(text, /:\/\//);
  for (const [name, entry] of Object.entries(lock.packages)) {
    assert.equal(entry.resolved, undefined, name);
    if (name !== '') assert.match(entry.integrity, /^sha512-/, name);
  }
  assert.match(fs.readFileSync(path.join(here, '.npmrc'), 'utf8'), /^omit-lockfile-registry-resolved=true$/m);
});
