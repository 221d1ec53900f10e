#!/usr/bin/env node
// Stands in for brantel beside the benchmark's copy of corvane: whatever it is asked, it prints
// a check run of the log lines that plan.json beside it names, as fast as the pipe takes them.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkRunLines, resultLine } from './check_lines.mjs';

const folder = path.dirname(fileURLToPath(import.meta.url));
const plan = JSON.parse(fs.readFileSync(path.join(folder, 'plan.json'), 'utf8'));
const out = [];
for (const text of checkRunLines(plan.logLines, plan.firstAccount)) out.push(text);
out.push(resultLine(plan.logLines));
fs.writeSync(1, `${out.join('\n')}\n`);
