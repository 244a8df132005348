#!/usr/bin/env python3
"""tools/check_workflow.py [FILE...]: checks GitHub workflow files as the runner would read
them, before a push finds out: unknown keys, malformed or unknown expressions, runner
labels that do not exist or were retired, and actions whose runtime runners removed.
Default: every file in .github/workflows. Exit 1 with one line per problem."""
import pathlib
import re
import sys

try:
    import yaml
except ImportError:
    # Named, so a runner without it says why instead of failing the suite; the workflow
    # installs it, and ./dev installs python3-yaml.
    print("skipped: PyYAML is not installed (python3 -m pip install pyyaml)")
    sys.exit(77)

# Hosted runner labels in service, and retired ones; a label in neither list is unknown.
# Checked against the runner images' notices (github.com/actions/runner-images issues and
# the GitHub changelog) as of December 2026; update both when images change.
KNOWN_LABELS = {
    "ubuntu-latest", "ubuntu-24.04", "ubuntu-24.04-arm", "ubuntu-slim",
    # Deprecated, retired April 17th, 2027 (runner-images #14254).
    "ubuntu-22.04", "ubuntu-22.04-arm",
    "windows-latest", "windows-2025", "windows-2025-vs2026", "windows-2022", "windows-11-arm",
    # macOS 26, generally available February 26th, 2026 (changelog 2026-02-26); its Intel
    # and larger labels (runner-images #13739); macos-latest is macOS 26 since June 2026
    # (runner-images #14167).
    "macos-latest", "macos-26", "macos-26-intel", "macos-26-large", "macos-26-xlarge", "macos-latest-large",
    "macos-latest-xlarge",
    # macOS 15; macos-15-intel is the last Intel image, until August 2027 (runner-images #13046).
    "macos-15", "macos-15-intel", "macos-15-large", "macos-15-xlarge",
}
RETIRED_LABELS = {
    # macOS 14, retired November 2nd, 2026 (runner-images #13518).
    "macos-14", "macos-14-large", "macos-14-xlarge",
    # macOS 13, retired December 2025 (runner-images #13046).
    "macos-13", "macos-13-large", "macos-13-xlarge",
    # macOS 12, December 2024 (changelog 2024-08-19); 11 and 10.15 before it.
    "macos-12", "macos-12-large", "macos-11", "macos-10.15",
    # Ubuntu 20.04, April 15th, 2025 (runner-images #11101); Windows Server 2019, June 2025
    # (runner-images #12045); Ubuntu 18.04 and Windows Server 2016 before them.
    "ubuntu-20.04", "windows-2019", "ubuntu-18.04", "windows-2016",
}
# Actions whose majors below these run on Node 20, which runners no longer have.
MINIMUM_MAJOR = {"actions/checkout": 5, "actions/setup-python": 6, "actions/upload-artifact": 5,
                 "actions/download-artifact": 5, "actions/cache": 5}

# Homebrew names that do not install what a build needs: no such formula, or a
# meta-formula far larger than the build uses.
BREW_INSTEAD = {"qcoro": "qcoro6 (there is no qcoro formula)",
                "qt": "qtbase (qt is a meta-formula of about 40 modules, WebEngine included)",
                "qt6": "qtbase (qt6 is an alias of the qt meta-formula)"}

TOP_KEYS = {"name", "run-name", "on", "permissions", "env", "defaults", "concurrency", "jobs"}
JOB_KEYS = {"name", "permissions", "needs", "if", "runs-on", "environment", "concurrency", "outputs", "env",
            "defaults", "steps", "timeout-minutes", "strategy", "continue-on-error", "container", "services",
            "uses", "with", "secrets"}
STEP_KEYS = {"id", "if", "name", "uses", "run", "working-directory", "shell", "with", "env",
             "continue-on-error", "timeout-minutes"}
STRATEGY_KEYS = {"matrix", "fail-fast", "max-parallel"}
CONTEXTS = {"github", "env", "vars", "job", "jobs", "steps", "runner", "secrets", "strategy", "matrix", "needs",
            "inputs"}
FUNCTIONS = {"contains", "startsWith", "endsWith", "format", "join", "toJSON", "fromJSON", "hashFiles",
             "success", "always", "cancelled", "failure"}
LITERALS = {"true", "false", "null"}

TOKEN = re.compile(r"\s*(?:(?P<string>'(?:[^']|'')*')|(?P<number>-?\d+(?:\.\d+)?)|(?P<name>[A-Za-z_][A-Za-z0-9_-]*)"
                   r"|(?P<op>==|!=|<=|>=|&&|\|\||[<>!().,\[\]*]))")


def check_expression(text, matrix_keys, where, problems):
    """Tokenizes one expression; checks brackets, names and matrix keys."""
    depth, position, previous = [], 0, None
    while position < len(text):
        if text[position:].strip() == "":
            break
        match = TOKEN.match(text, position)
        if not match:
            problems.append(f"{where}: bad expression \"{text.strip()}\" at \"{text[position:].strip()}\"")
            return
        position = match.end()
        name, op = match.group("name"), match.group("op")
        if op in ("(", "["):
            depth.append(op)
        elif op in (")", "]"):
            if not depth or depth.pop() != {")": "(", "]": "["}[op]:
                problems.append(f"{where}: unbalanced \"{op}\" in \"{text.strip()}\"")
                return
        elif name and previous != ".":
            following = text[position:].lstrip()[:1]
            if following == "(":
                if name not in FUNCTIONS:
                    problems.append(f"{where}: unknown function {name}() in \"{text.strip()}\"")
            elif name not in CONTEXTS and name not in LITERALS:
                problems.append(f"{where}: unknown context \"{name}\" in \"{text.strip()}\"")
            elif name == "matrix" and matrix_keys is not None:
                rest = re.match(r"\s*\.\s*([A-Za-z_][A-Za-z0-9_-]*)", text[position:])
                if rest and rest.group(1) not in matrix_keys:
                    problems.append(f"{where}: matrix has no \"{rest.group(1)}\"")
        previous = op if op else (name and "name")
    if depth:
        problems.append(f"{where}: unclosed \"{depth[-1]}\" in \"{text.strip()}\"")


def check_strings(value, matrix_keys, where, problems):
    """Every ${{ }} in every string below value."""
    if isinstance(value, dict):
        for key, item in value.items():
            check_strings(item, matrix_keys, f"{where}.{key}", problems)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            check_strings(item, matrix_keys, f"{where}[{index}]", problems)
    elif isinstance(value, str):
        rest = value
        while "${{" in rest:
            start = rest.index("${{") + 3
            end = rest.find("}}", start)
            if end < 0:
                problems.append(f"{where}: \"${{{{\" without \"}}}}\"")
                return
            check_expression(rest[start:end], matrix_keys, where, problems)
            rest = rest[end + 2:]


def check_run(script, where, problems):
    """What a step's shell script asks of Homebrew and CMake on a Mac."""
    for line in script.splitlines():
        words = line.split()
        if words[:2] == ["brew", "install"]:
            for formula in words[2:]:
                if formula in BREW_INSTEAD:
                    problems.append(f"{where}: brew formula \"{formula}\": install {BREW_INSTEAD[formula]}")
        match = re.search(r"CMAKE_PREFIX_PATH=(.*)", line)
        value = re.split(r"[\s\"']", re.sub(r"\$\([^)]*\)", "x", match.group(1)))[0] if match else ""
        if ";" in value:
            problems.append(f"{where}: CMAKE_PREFIX_PATH joined with \";\": CMake splits it on \":\" on Unix")


def unknown_keys(mapping, allowed, where, problems):
    for key in mapping:
        if key not in allowed:
            problems.append(f"{where}: unknown key \"{key}\"")


def runner_labels(runs_on, matrix):
    """The labels a runs-on value can take, matrix values expanded."""
    values = runs_on if isinstance(runs_on, list) else [runs_on]
    labels = []
    for value in values:
        if not isinstance(value, str):
            continue
        match = re.fullmatch(r"\$\{\{\s*matrix\.([A-Za-z0-9_-]+)\s*\}\}", value)
        if match and isinstance(matrix, dict) and isinstance(matrix.get(match.group(1)), list):
            labels += [str(item) for item in matrix[match.group(1)]]
        elif "${{" not in value:
            labels.append(value)
    return labels


def check_file(path):
    problems = []
    try:
        workflow = yaml.safe_load(pathlib.Path(path).read_text())
    except yaml.YAMLError as error:
        return [f"{path}: not YAML: {error}"]
    if not isinstance(workflow, dict):
        return [f"{path}: not a mapping"]
    if True in workflow:  # YAML 1.1 reads the key on as true
        workflow["on"] = workflow.pop(True)
    unknown_keys(workflow, TOP_KEYS, path, problems)
    check_strings({k: v for k, v in workflow.items() if k != "jobs"}, None, path, problems)
    jobs = workflow.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        return problems + [f"{path}: no jobs"]
    for job_id, job in jobs.items():
        where = f"{path}: jobs.{job_id}"
        if not isinstance(job, dict):
            problems.append(f"{where}: not a mapping")
            continue
        unknown_keys(job, JOB_KEYS, where, problems)
        strategy = job.get("strategy") or {}
        if isinstance(strategy, dict):
            unknown_keys(strategy, STRATEGY_KEYS, f"{where}.strategy", problems)
        matrix = strategy.get("matrix") if isinstance(strategy, dict) else None
        matrix_keys = set(matrix) | {"include", "exclude"} if isinstance(matrix, dict) else set()
        for index, step in enumerate(job.get("steps") or []):
            step_where = f"{where}.steps[{index}]"
            if not isinstance(step, dict):
                problems.append(f"{step_where}: not a mapping")
                continue
            unknown_keys(step, STEP_KEYS, step_where, problems)
            if ("uses" in step) == ("run" in step):
                problems.append(f"{step_where}: needs exactly one of \"uses\" and \"run\"")
            if "if" in step and isinstance(step["if"], str) and "${{" not in step["if"]:
                check_expression(step["if"], matrix_keys, f"{step_where}.if", problems)
            if isinstance(step.get("run"), str):
                check_run(step["run"], f"{step_where}.run", problems)
            action = step.get("uses")
            if isinstance(action, str) and "@" in action:
                name, ref = action.split("@", 1)
                major = re.match(r"v(\d+)", ref)
                if name in MINIMUM_MAJOR and major and int(major.group(1)) < MINIMUM_MAJOR[name]:
                    problems.append(f"{step_where}: {action} runs on Node 20, which runners no longer have; "
                                    f"use {name}@v{MINIMUM_MAJOR[name]} or later")
        if "if" in job and isinstance(job["if"], str) and "${{" not in job["if"]:
            check_expression(job["if"], matrix_keys, f"{where}.if", problems)
        check_strings(job, matrix_keys, where, problems)
        if "runs-on" not in job and "uses" not in job:
            problems.append(f"{where}: no runs-on")
        for label in runner_labels(job.get("runs-on"), matrix):
            if label in RETIRED_LABELS:
                problems.append(f"{where}: runner label \"{label}\" was retired")
            elif label not in KNOWN_LABELS:
                problems.append(f"{where}: unknown runner label \"{label}\"")
    return problems


def main(arguments):
    files = arguments or sorted(str(p) for p in
                                (pathlib.Path(__file__).resolve().parent.parent / ".github/workflows").glob("*.y*ml"))
    problems = [problem for path in files for problem in check_file(path)]
    for problem in problems:
        print(problem)
    if not problems:
        print(f"workflows: {len(files)} file(s) sound")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
