"""What a build folder was configured with, read from its CMakeCache.txt."""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional
from urllib.parse import urlsplit

LOCAL_SERVICE = Path(__file__).resolve().parents[3] / "local_service"


def cmake_cache_value(build_dir: Path, name: str, default: Optional[str] = None) -> str:
    """The cache entry `name` (empty when set to nothing); `default`, or LookupError, when absent."""
    text = (build_dir / "CMakeCache.txt").read_text()
    m = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", text, re.M)
    if m:
        return m.group(1)
    if default is not None:
        return default
    raise LookupError(f"{name} is not in {build_dir}/CMakeCache.txt")


@dataclass(frozen=True)
class BuiltService:
    """The local service a test build talks to: where it listens and its certificates' folder."""

    host: str
    port: int
    certs: Path

    def servicio(self, **extra):
        """The local service (local_service/servicio.py), not yet started, on this origin and
        with these certificates; `extra` goes to its constructor (espera_max_s=...)."""
        if str(LOCAL_SERVICE) not in sys.path:
            sys.path.insert(0, str(LOCAL_SERVICE))
        from servicio import Servicio

        return Servicio(str(self.certs), puerto=self.port, host=self.host, **extra)


def built_service(build_dir: Path) -> BuiltService:
    """The service origin and test CA the build was made for; LookupError for a build that
    trusts no test CA (the local service's certificate would be refused)."""
    origin = urlsplit(cmake_cache_value(build_dir, "VANTEL_SERVICE_ORIGIN"))
    ca = cmake_cache_value(build_dir, "VANTEL_SERVICE_CA")
    if not ca:
        raise LookupError(f"{build_dir} trusts no test CA: configure it with -DVANTEL_SERVICE_CA=")
    return BuiltService(origin.hostname or "127.0.0.1", origin.port or 443, Path(ca).parent)
