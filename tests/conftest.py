"""The runtime's probes (varnel_sdk._selftest) are built beside the tests, not shipped with the
package: make them importable under the package's name for the tests that drive the runtime."""
import pathlib

import varnel_sdk

_PROBES = str(pathlib.Path(__file__).parent / "_probes")
if _PROBES not in varnel_sdk.__path__:
    varnel_sdk.__path__.append(_PROBES)
