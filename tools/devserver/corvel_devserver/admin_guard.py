"""Who may use the admin endpoint and the console.

Both steer the server, and a browser that has the console open also has
other sites open. So, unless --remote-admin says otherwise, they answer
only connections from this machine, addressed by a loopback name (which
a site that rebinds its own name to 127.0.0.1 cannot send), and a
state-changing request that a browser marks as coming from another site
(Origin other than this server, or Sec-Fetch-Site) is refused. Clients
that are no browser (curl, the tests, the command line) send no Origin
and pass.
"""

import ipaddress
from dataclasses import dataclass

from .raw_headers import RawHeaders, find_header

# Methods that change nothing; every other one may.
SAFE_METHODS = ("GET", "HEAD")
LOOPBACK_NAME = "localhost"
_SAME_SITE_FETCHES = ("same-origin", "none")


def is_loopback(address: str) -> bool:
    """A loopback address: 127.0.0.0/8, ::1, or 127.x mapped into IPv6."""
    try:
        ip = ipaddress.ip_address(address.partition("%")[0])
    except ValueError:
        return False
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_loopback


def host_name(host: str) -> str:
    """The name in a Host value, without its port: [::1]:80 gives ::1."""
    host = host.strip(" \t")
    if host.startswith("["):
        return host[1:].partition("]")[0]
    return host.rpartition(":")[0] if host.count(":") == 1 else host


@dataclass(frozen=True)
class AdminGuard:
    # --remote-admin: any peer and any Host; cross-site requests still fail.
    remote: bool = False

    def refusal(self, method: str, headers: RawHeaders, peer: str) -> str | None:
        """Why the request is refused, or None."""
        if not self.remote and not is_loopback(peer):
            return "the admin endpoint and the console answer this machine only " \
                   "(the server's --remote-admin opens them)"
        host = find_header(headers, "Host")
        if host is not None and not self.remote:
            name = host_name(host).lower()
            if name != LOOPBACK_NAME and not is_loopback(name):
                return "Host %s is not a loopback name; open the console as " \
                       "http://localhost:<port>/console/" % host.strip(" \t")
        if method in SAFE_METHODS:
            return None
        origin = find_header(headers, "Origin")
        if origin is not None:
            origin = origin.strip(" \t")
            if host is None or origin.lower() != "http://" + host.strip(" \t").lower():
                return "cross-site request refused: Origin %s is not this server" % origin
        fetch_site = find_header(headers, "Sec-Fetch-Site")
        if fetch_site is not None and fetch_site.strip(" \t").lower() not in _SAME_SITE_FETCHES:
            return "cross-site request refused: Sec-Fetch-Site %s" % fetch_site.strip(" \t")
        return None
