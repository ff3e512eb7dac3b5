"""Writes the typing stubs (.pyi) of the compiled modules from their own runtime metadata.

The modules' functions carry real signatures with their annotations as strings
(``inspect.signature`` shows them), so the stubs are read off the built modules rather
than written by hand, and cannot drift from the code. At build time the modules are
loaded from the build directory against placeholder ``requests``, ``supabase`` and
``qiskit`` modules: only the signatures matter, and the build needs none of those
libraries installed.

    python generate_stubs.py --modules BUILD_DIR --out OUT_DIR
"""
import argparse
import ast
import builtins
import enum
import importlib
import inspect
import pathlib
import re
import sys
import types
import typing

PACKAGE = "varnel_sdk"
MODULES = ("job", "trevant", "varnel")
HEADER = "# Generated at build time from the compiled module's own signatures: do not edit.\n"

# Names that annotations use and that come from outside the package, with their origin.
EXTERNAL = {"datetime": "datetime", "QuantumCircuit": "qiskit", "Enum": "enum"}
PLACEHOLDERS = {
    "requests": (),
    "supabase": ("create_client", "Client", "acreate_client", "AClient", "FunctionsError"),
    "qiskit": ("QuantumCircuit",),
}
CONSTANT = re.compile(r"_?[A-Z][A-Z0-9_]*")
SKIPPED = {"__module__", "__qualname__", "__doc__", "__annotations__", "__dict__", "__weakref__",
           "__firstlineno__", "__static_attributes__"}


def own_classes(module) -> dict[str, type]:
    return {name: value for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module.__name__}


class Imports:
    """The names a stub's annotations and bases use, resolved to where they come from."""

    def __init__(self, module, homes: dict[str, str]):
        self.own = set(own_classes(module))
        self.homes = homes
        self.module = module
        self.needed: dict[str, set[str]] = {}

    def use_annotation(self, text: str) -> str:
        for node in ast.walk(ast.parse(text, mode="eval")):
            if isinstance(node, ast.Name):
                self.use_name(node.id)
        return text

    def use_name(self, name: str) -> None:
        if name in self.own or hasattr(builtins, name):
            return
        if name in typing.__all__:
            origin = "typing"
        elif name in EXTERNAL:
            origin = EXTERNAL[name]
        elif name in self.homes:
            origin = "." + self.homes[name]
        else:
            raise SystemExit(f"{self.module.__name__}: no known origin for the annotation name {name!r}")
        self.needed.setdefault(origin, set()).add(name)

    def render(self) -> str:
        def order(origin):  # the standard library first, then qiskit, then the package
            return (origin.startswith("."), origin not in ("datetime", "enum", "typing"), origin)
        return "".join(f"from {origin} import {', '.join(sorted(names))}\n"
                       for origin, names in sorted(self.needed.items(), key=lambda kv: order(kv[0])))


def docstring(doc: str | None, indent: str) -> list[str]:
    if not doc:
        return []
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.strip("\n").split("\n")
    body = "\n".join(indent + line if line.strip() else "" for line in lines[1:])
    return [f'{indent}"""{lines[0]}' + (f"\n{body}\n{indent}" if len(lines) > 1 else "") + '"""']


def default_text(value) -> str:
    if value is None or isinstance(value, (bool, int, float, str)):
        return repr(value)
    return "..."


def type_text(value, imports: Imports) -> str:
    if isinstance(value, list) and value and all(type(v) is type(value[0]) for v in value):
        return f"list[{type(value[0]).__name__}]"
    name = type(value).__name__
    imports.use_name(name)
    return name


def function(func, imports: Imports, indent: str, decorator: str | None = None) -> list[str]:
    sig = inspect.signature(func)
    params = []
    for p in sig.parameters.values():
        text = p.name
        if p.annotation is not inspect.Parameter.empty:
            text += ": " + imports.use_annotation(p.annotation)
            if p.default is not inspect.Parameter.empty:
                text += " = " + default_text(p.default)
        elif p.default is not inspect.Parameter.empty:
            text += "=" + default_text(p.default)
        params.append(text)
    returns = sig.return_annotation
    if returns is inspect.Signature.empty:
        returns = "None" if func.__name__ == "__init__" else None
    head = "async def" if inspect.iscoroutinefunction(func) else "def"
    line = f"{indent}{head} {func.__name__}({', '.join(params)})"
    if returns is not None:
        line += " -> " + imports.use_annotation(returns)
    doc = docstring(func.__doc__, indent + "    ")
    out = [f"{indent}@{decorator}"] if decorator else []
    if doc:
        return out + [line + ":"] + doc
    return out + [line + ": ..."]


def class_body(cls: type, imports: Imports) -> list[str]:
    indent = "    "
    lines = docstring(cls.__doc__, indent)
    if issubclass(cls, enum.Enum):
        return lines + [f"{indent}{name} = {member.value!r}" for name, member in cls.__members__.items()]
    for name, annotation in vars(cls).get("__annotations__", {}).items():
        lines.append(f"{indent}{name}: {imports.use_annotation(annotation)}")
    for name, value in vars(cls).items():
        if name in SKIPPED:
            continue
        if isinstance(value, staticmethod):
            lines += function(value.__func__, imports, indent, "staticmethod")
        elif isinstance(value, classmethod):
            lines += function(value.__func__, imports, indent, "classmethod")
        elif isinstance(value, property):
            lines += function(value.fget, imports, indent, "property")
        elif callable(value):
            lines += function(value, imports, indent)
        else:
            lines.append(f"{indent}{name}: {type_text(value, imports)}")
    return lines or [f"{indent}..."]


def render(module, homes: dict[str, str]) -> str:
    """The stub of one loaded module; `homes` maps each class of the package to its module."""
    imports = Imports(module, homes)
    body = []
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            bases = [b.__name__ for b in value.__bases__ if b is not object]
            for base in bases:
                imports.use_name(base)
            head = f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"
            body.append("\n\n" + "\n".join([head] + class_body(value, imports)) + "\n")
        elif (CONSTANT.fullmatch(name) and name not in typing.__all__
              and isinstance(value, (str, int, float, list))):
            body.append(f"{name}: {type_text(value, imports)}\n")
    head = HEADER + "".join(f"{line}\n" for line in docstring(module.__doc__, ""))
    return head + imports.render() + "\n" + "".join(body)


def render_package(modules: dict[str, types.ModuleType]) -> dict[str, str]:
    """File name to stub text, for the package's modules as loaded."""
    homes = {name: short for short, module in modules.items() for name in own_classes(module)}
    return {f"{short}.pyi": render(module, homes) for short, module in modules.items()}


def load_built(build_dir: str) -> dict[str, types.ModuleType]:
    for name, attrs in PLACEHOLDERS.items():
        placeholder = types.ModuleType(name)
        for attr in attrs:
            setattr(placeholder, attr, type(attr, (), {"__module__": name}))
        sys.modules[name] = placeholder
    package = types.ModuleType(PACKAGE)
    package.__path__ = [build_dir]
    sys.modules[PACKAGE] = package
    return {short: importlib.import_module(f"{PACKAGE}.{short}") for short in MODULES}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--modules", required=True, help="directory holding the built extension modules")
    parser.add_argument("--out", required=True, help="directory the .pyi files are written to")
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for file_name, text in render_package(load_built(args.modules)).items():
        (out / file_name).write_text(text)


if __name__ == "__main__":
    main()
