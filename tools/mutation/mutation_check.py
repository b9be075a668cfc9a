#!/usr/bin/env python3
"""Plant single-line faults in the code of each area (areas/*.py), one at a time, and report which of
them the tests catch.

    tools/mutation/mutation_check.py [--work DIR] [--jobs N] [--only ID,...] [--area AREA]
                                     [--no-baseline] [--list]

The tree is never written: the files git knows (tracked, and untracked ones it does not ignore) are
mirrored into WORK/src (only changed files are copied again, so rebuilds stay incremental), built in
WORK/build, and each mutant is planted there and taken out again before the next one, also on Ctrl-C.
Each mutant is a row of an area's MUTANTS: the file, the text to find (it must occur exactly once in the file,
within one line), its replacement and what the fault is. A row whose text is not found (the code
has moved on) is reported "not applicable": update the row.

Per mutant: incremental build of the area's targets, then the area's test stages in order, each a
ctest selection, stopping at the first stage with a failing test. A stage's -R/-E/-L/-LE are Python
regular expressions searched in the test's name (-R/-E) or in any of its labels (-L/-LE), each -R and
-L to match, no -E or -LE; the check chooses the tests itself from ctest's listing and hands ctest
their numbers (in a file: a selection may be of any size, and names may hold blanks or brackets);
other arguments of a stage go to ctest as they are. A test that fails beside others is run again
alone (by its number): only a failure that repeats counts; one that does not (a test upset by the
load of the machine) is named in the row and the stage goes on without it. Results:
  caught          a test failed, also alone (the first such test is named)
  survived        every stage passed
  build-broken    the mutant does not compile (reported apart, not counted)
  not applicable  the text was not found exactly once

Before the mutants, the stages of the areas in use run once on the unmutated build (--no-baseline
skips that); a failure there is an error of the set-up. The table and a summary go to standard
output, per-mutant logs to WORK/logs. Exit status: 0 when the check ran (whatever survived), 2 on
its own errors (configure or baseline build failed, baseline tests failed, bad arguments), 130 when
interrupted. Python 3 standard library only.
"""

import argparse
import hashlib
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# ---- areas: the files they cover, what to build, the test stages, the mutants --------------------

# One module per area in areas/, named by the area: AREA = {'prefixes': files or folders ending in
# '/', 'targets': what to build, 'stages': a list of ctest argument lists, a later stage running only
# while the earlier ones pass}, and MUTANTS = [(file, text to find, replacement, what the fault is)].
# A mutant's id is AREA:N, N counting from 1 within its area.


def load_areas(folder):
    areas = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.py') or name.startswith('_'):
            continue
        spec = importlib.util.spec_from_file_location('area_' + name[:-3], os.path.join(folder, name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        areas[name[:-3]] = dict(module.AREA, mutants=module.MUTANTS)
    return areas


AREAS = load_areas(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'areas'))


# ---- running things -------------------------------------------------------------------------------


class SetupError(Exception):
    """An error of the check itself (not of a mutant)."""


_child = None  # the running child, killed with its group when the check is stopped


def _on_terminate(signum, _frame):
    raise KeyboardInterrupt(signum)


def run(cmd, log, cwd=None, env=None):
    """Runs `cmd` in a session of its own with output appended to `log`; returns the exit code."""
    global _child
    with open(log, 'a') as out:
        out.write('$ ' + ' '.join(cmd) + '\n')
        out.flush()
        _child = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            return _child.wait()
        except BaseException:
            try:
                os.killpg(_child.pid, signal.SIGTERM)
                _child.wait(timeout=20)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(_child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                _child.wait()
            raise
        finally:
            _child = None


def covers(area, path):
    return any(path == p or (p.endswith('/') and path.startswith(p)) for p in area['prefixes'])


class Checker:
    def __init__(self, repo, work, jobs):
        self.repo = repo
        self.src = os.path.join(work, 'src')
        self.build = os.path.join(work, 'build')
        self.logs = os.path.join(work, 'logs')
        self.manifest = os.path.join(work, 'manifest')
        self.jobs = jobs
        for d in (self.src, self.build, self.logs):
            os.makedirs(d, exist_ok=True)
        self.selection = os.path.join(work, 'selection')
        self.env = dict(os.environ)
        if shutil.which('ccache'):
            self.env.setdefault('CMAKE_CXX_COMPILER_LAUNCHER', 'ccache')
            self.env.setdefault('CMAKE_C_COMPILER_LAUNCHER', 'ccache')
            # Paths below the mirror hash as relative ones, so a second run of the check finds its objects.
            self.env.setdefault('CCACHE_BASEDIR', work)

    # The mirror of the tree: files git knows, copied when their content changed.
    def sync(self):
        listing = subprocess.run(['git', '-C', self.repo, 'ls-files', '-z', '--cached', '--others',
                                  '--exclude-standard'], check=True, capture_output=True).stdout
        files = sorted({f for f in listing.decode().split('\0') if f and os.path.isfile(os.path.join(self.repo, f))})
        old = set()
        if os.path.exists(self.manifest):
            with open(self.manifest) as m:
                old = set(m.read().split('\0')) - {''}
        for f in old - set(files):
            try:
                os.remove(os.path.join(self.src, f))
            except FileNotFoundError:
                pass
        copied = 0
        for f in files:
            a, b = os.path.join(self.repo, f), os.path.join(self.src, f)
            if os.path.exists(b) and _same(a, b):
                continue
            os.makedirs(os.path.dirname(b), exist_ok=True)
            # Stamped now, not with the tree's time: an object built for a mutant after the file was
            # edited in the tree would otherwise pass for up to date.
            shutil.copy(a, b)
            copied += 1
        with open(self.manifest, 'w') as m:
            m.write('\0'.join(files))
        return copied

    def configure(self):
        log = os.path.join(self.logs, 'setup.log')
        if not os.path.exists(os.path.join(self.build, 'build.ninja')):
            if run(['cmake', '-S', self.src, '-B', self.build, '-G', 'Ninja', '-DKAVO_WERROR=ON'], log, env=self.env):
                raise SetupError('configure failed: see ' + log)

    def build_targets(self, targets, log):
        return run(['cmake', '--build', self.build, '-j', str(self.jobs), '--target'] + targets, log, env=self.env)

    def tests(self):
        """The tests ctest knows now, {number: (name, labels)} (a test program's cases are listed
        afresh whenever it was rebuilt)."""
        listing = subprocess.run(['ctest', '--test-dir', self.build, '--show-only=json-v1'], env=self.env,
                                 capture_output=True, check=True).stdout
        found = {}
        for number, test in enumerate(json.loads(listing)['tests'], 1):
            labels = [p['value'] for p in test.get('properties', []) if p['name'] == 'LABELS']
            found[number] = (test['name'], labels[0] if labels else [])
        return found

    def ctest(self, numbers, extra, log):
        """Runs the tests of these numbers: the numbers of those that failed (None when ctest failed
        without naming any)."""
        with open(self.selection, 'w') as f:
            f.write('0,0,0,' + ','.join(str(n) for n in sorted(numbers)) + '\n')
        start = os.path.getsize(log) if os.path.exists(log) else 0
        code = run(['ctest', '--test-dir', self.build, '-j', str(self.jobs), '--no-tests=error', '--stop-on-failure',
                    '--output-on-failure', '-I', self.selection] + extra, log, env=self.env)
        with open(log, errors='replace') as f:
            f.seek(start)
            text = f.read()
        failed = []
        if 'The following tests FAILED:' in text:
            failed = [int(n) for n in re.findall(r'^\s*(\d+) - ', text.split('The following tests FAILED:')[-1], re.M)]
        return failed or ([None] if code else [])

    def stage(self, args, log):
        """Runs a stage: (the first test that fails also when run alone, or None; the tests that failed
        beside others but passed alone, which the stage then runs without; how many tests it chose)."""
        tests = self.tests()
        chosen, extra = select(tests, args)
        if not chosen:
            raise SetupError('no test matches ' + ' '.join(args))

        def named(*numbers):
            return [tests[n][0] if n else '(ctest failed)' for n in numbers]
        flaky, failed = [], []
        for _ in range(3):
            rest = [n for n in chosen if n not in flaky]
            failed = self.ctest(rest, extra, log) if rest else []
            if not failed:
                return None, named(*flaky), len(chosen)
            for n in failed:
                if n is None or self.ctest([n], extra, log):
                    return named(n)[0], named(*flaky), len(chosen)
                flaky.append(n)
        return named(failed[0])[0], named(*flaky), len(chosen)


def select(tests, args):
    """The numbers of the tests a stage's -R/-E/-L/-LE choose, and the stage's other arguments."""
    rules, extra = [], []
    i = 0
    while i < len(args):
        if args[i] in ('-R', '-E', '-L', '-LE') and i + 1 < len(args):
            rules.append((args[i], re.compile(args[i + 1])))
            i += 2
        else:
            extra.append(args[i])
            i += 1

    def chosen(name, labels):
        return all(any(rule.search(s) for s in ([name] if flag in ('-R', '-E') else labels)) == (flag in ('-R', '-L'))
                   for flag, rule in rules)
    return [n for n, (name, labels) in tests.items() if chosen(name, labels)], extra


def _same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, 'rb') as x, open(b, 'rb') as y:
        return x.read() == y.read()


def locate(text, find):
    """Line number (from 1) of the one occurrence of `find`, or a reason why there is none."""
    count = text.count(find)
    if count != 1:
        return None, 'text found %d times' % count
    return text[:text.index(find)].count('\n') + 1, None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--repo', default=os.path.normpath(os.path.join(here, '..', '..')))
    parser.add_argument('--work', help='scratch folder (default: a folder of this tree under the temp dir)')
    parser.add_argument('--jobs', type=int, default=3)
    parser.add_argument('--only', help='comma-separated mutant ids (AREA:N)')
    parser.add_argument('--area', choices=sorted(AREAS))
    parser.add_argument('--no-baseline', action='store_true')
    parser.add_argument('--list', action='store_true', help='list the mutants and where they apply, run nothing')
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, _on_terminate)

    repo = os.path.abspath(args.repo)
    work = os.path.abspath(args.work or os.path.join(
        tempfile.gettempdir(), 'kavo-mutation-%s' % hashlib.sha1(repo.encode()).hexdigest()[:10]))
    if os.path.commonpath([work, repo]) == repo:
        print('the scratch folder must lie outside the tree', file=sys.stderr)
        return 2

    rows = []
    for area, spec in AREAS.items():
        for number, (path, find, replace, what) in enumerate(spec['mutants'], 1):
            ident = '%s:%d' % (area, number)
            if not covers(spec, path) or '\n' in find or '\n' in replace or find == replace:
                print('mutant %s: bad row (%s)' % (ident, path), file=sys.stderr)
                return 2
            rows.append({'n': ident, 'path': path, 'find': find, 'replace': replace, 'what': what, 'area': area})
    if args.only:
        wanted = set(args.only.split(','))
        unknown = wanted - {r['n'] for r in rows}
        if unknown:
            print('no such mutant: %s' % ', '.join(sorted(unknown)), file=sys.stderr)
            return 2
        rows = [r for r in rows if r['n'] in wanted]
    if args.area:
        rows = [r for r in rows if r['area'] == args.area]

    for r in rows:
        full = os.path.join(repo, r['path'])
        if not os.path.exists(full):
            r['line'], r['why'] = None, 'file not found'
            continue
        with open(full) as f:
            r['line'], r['why'] = locate(f.read(), r['find'])
    if args.list:
        for r in rows:
            where = '%s:%s' % (r['path'], r['line'] or '-')
            print('%-12s %-58s %s%s' % (r['n'], where, r['what'],
                                          '' if r['line'] else '  [not applicable: %s]' % r['why']))
        return 0

    checker = Checker(repo, work, args.jobs)
    started = time.monotonic()
    current = None  # (mirror path, original text) while a mutant is planted
    try:
        print('mirror %s: %d files copied' % (work, checker.sync()), flush=True)
        checker.configure()
        applicable = [r for r in rows if r['line']]
        areas = sorted({r['area'] for r in applicable})
        setup_log = os.path.join(checker.logs, 'setup.log')
        targets = sorted({t for a in areas for t in AREAS[a]['targets']})
        if targets and checker.build_targets(targets, setup_log):
            raise SetupError('the unmutated tree does not build: see ' + setup_log)
        if not args.no_baseline:
            done = []
            for a in areas:
                for stage in AREAS[a]['stages']:
                    if stage in done:
                        continue
                    done.append(stage)
                    t0 = time.monotonic()
                    failing, flaky, count = checker.stage(stage, setup_log)
                    print('baseline %-8s %-70s %s (%d tests, %.0f s)%s' % (a, ' '.join(stage), 'FAILED' if failing else 'passed',
                                                                    count, time.monotonic() - t0,
                                                                    ' flaky: ' + ', '.join(flaky) if flaky else ''),
                          flush=True)
                    if failing:
                        raise SetupError('baseline fails (%s): see %s' % (failing, setup_log))

        for r in rows:
            t0 = time.monotonic()
            if not r['line']:
                r['result'], r['by'], r['seconds'] = 'not applicable', r['why'], 0.0
                print_row(r, flush=True)
                continue
            area = AREAS[r['area']]
            log = os.path.join(checker.logs, 'mutant-%s.log' % r['n'].replace(':', '-'))
            if os.path.exists(log):
                os.remove(log)
            target = os.path.join(checker.src, r['path'])
            with open(target) as f:
                original = f.read()
            current = (target, original)
            with open(target, 'w') as f:
                f.write(original.replace(r['find'], r['replace'], 1))
            result, by, flaky = 'survived', '', []
            if checker.build_targets(area['targets'], log):
                result = 'build-broken'
            else:
                for stage in area['stages']:
                    failing, more, _ = checker.stage(stage, log)
                    flaky += more
                    if failing:
                        result, by = 'caught', failing
                        break
            with open(target, 'w') as f:
                f.write(original)
            current = None
            if flaky:
                by = (by + ' ' if by else '') + '(failed only beside others: %s)' % ', '.join(flaky)
            r['result'], r['by'], r['seconds'] = result, by, time.monotonic() - t0
            print_row(r, flush=True)
    except SetupError as e:
        print('error: %s' % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print('\ninterrupted', file=sys.stderr)
        return 130
    finally:
        if current:
            with open(current[0], 'w') as f:
                f.write(current[1])

    print()
    print('%-12s  %-56s  %-14s  %6s  %s' % ('mutant', 'where', 'result', 'secs', 'fault / caught by'))
    for r in rows:
        print_row(r, table=True)
    done = [r for r in rows if 'result' in r]
    counts = {k: sum(1 for r in done if r['result'] == k) for k in ('caught', 'survived', 'build-broken', 'not applicable')}
    meaningful = counts['caught'] + counts['survived']
    print()
    for a in sorted({r['area'] for r in done}):
        mine = [r for r in done if r['area'] == a]
        print('%-8s caught %d of %d' % (a, sum(1 for r in mine if r['result'] == 'caught'),
                                       sum(1 for r in mine if r['result'] in ('caught', 'survived'))))
    print('caught %d of %d mutants (survived %d; build-broken %d and not applicable %d not counted); %.0f s'
          % (counts['caught'], meaningful, counts['survived'], counts['build-broken'], counts['not applicable'],
             time.monotonic() - started))
    return 0


def print_row(r, table=False, flush=False):
    where = '%s:%s' % (r['path'].split('/')[-1], r['line'] or '-')
    if table:
        detail = r['what'] + (' / ' + r['by'] if r.get('by') else '')
        print('%-12s  %-56s  %-14s  %6.0f  %s' % (r['n'], where, r.get('result', '-'),
                                                        r.get('seconds', 0), detail))
    else:
        print('mutant %-12s %-28s %-14s %5.0f s  %s%s' % (r['n'], where, r['result'], r['seconds'],
                                                            r['what'], ' / ' + r['by'] if r['by'] else ''),
              flush=flush)


if __name__ == '__main__':
    sys.exit(main())
