// Runs one browser-test file under node's test runner, or skips (exit 77) when playwright-core
// was never installed (scripts/test.sh runs "npm install" in tests/).
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, '..', 'node_modules', 'playwright-core'))) {
  console.log('SKIPPED: tests/node_modules has no playwright-core - run "npm install" in tests/ first');
  process.exit(77);
}
const file = path.resolve(here, process.argv[2]);
const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', file], { stdio: 'inherit' });
process.exit(run.status ?? 1);
