// The packed package: what `npm pack` puts in it, and its types compiling in a consumer project that
// installs it from the tarball.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const js = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('npm pack gives a package whose types compile in a consumer project', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velm-pack-'));
  try {
    const [info] = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: js, encoding: 'utf8' }));
    const files = info.files.map((/** @type {{path: string}} */ f) => f.path).sort();
    assert.deepEqual(files, ['README.md', 'index.d.ts', 'package.json', 'src/client.js', 'src/cms.js', 'src/errors.js',
      'src/index.js', 'src/job.js', 'src/pending.js', 'src/stream.js']);
    const consumer = path.join(dir, 'consumer');
    const installed = path.join(consumer, 'node_modules', 'velmora-client');
    fs.mkdirSync(installed, { recursive: true });
    execFileSync('tar', ['-xzf', path.join(dir, info.filename), '-C', installed, '--strip-components=1']);
    fs.copyFileSync(path.join(js, 'test/types/consumer.ts'), path.join(consumer, 'consumer.ts'));
    fs.writeFileSync(path.join(consumer, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
    fs.writeFileSync(path.join(consumer, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { target: 'ES2022', module: 'NodeNext', moduleResolution: 'NodeNext', lib: ['ES2022', 'DOM'],
        strict: true, noEmit: true, types: [] },
      files: ['consumer.ts'],
    }));
    execFileSync(process.execPath, [path.join(js, 'node_modules/typescript/bin/tsc'), '-p', consumer], { encoding: 'utf8' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
