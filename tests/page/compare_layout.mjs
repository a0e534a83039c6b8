// Compares two layout dumps of screenshots.mjs --layout, state by state:
// every element's tag, class, own text, box, computed style and scroll
// position must match in document order (ids are not compared). Words the
// page moved into an element of their own are given with --moved ID: that
// element is set aside and its words count as the element before it, its
// parent.
// Run: node tests/page/compare_layout.mjs OLD NEW [--moved ID]...
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const [oldDir, newDir] = args.filter((a, i) => !a.startsWith('--') && args[i - 1] !== '--moved');
const moved = new Set(args.filter((a, i) => args[i - 1] === '--moved'));
const shape = (e) => JSON.stringify([e.tag, e.class, e.text, e.box, e.style, e.scrollTop]);

function setAsideMoved(elements) {
  const kept = [];
  for (const e of elements) {
    if (moved.has(e.id) && kept.length) kept[kept.length - 1].text = (e.text + ' ' + kept[kept.length - 1].text).trim();
    else kept.push(e);
  }
  return kept;
}
let differing = 0;
const names = fs.readdirSync(oldDir).filter((n) => n.endsWith('.json')).sort();
for (const name of names) {
  const before = JSON.parse(fs.readFileSync(path.join(oldDir, name), 'utf8'));
  const after = setAsideMoved(JSON.parse(fs.readFileSync(path.join(newDir, name), 'utf8')));
  const problems = [];
  if (before.length !== after.length) problems.push(`${before.length} elements before, ${after.length} after`);
  for (let i = 0; i < Math.min(before.length, after.length); i++) {
    if (shape(before[i]) !== shape(after[i])) problems.push(`element ${i}: ${shape(before[i])} became ${shape(after[i])}`);
  }
  differing += problems.length ? 1 : 0;
  console.log(`${name}: ${before.length} elements, ${problems.length ? problems.slice(0, 3).join('; ') : 'same'}`);
}
console.log(`${names.length - differing} of ${names.length} states the same`);
process.exitCode = differing ? 1 : 0;
