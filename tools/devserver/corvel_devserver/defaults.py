"""The defaults of the command line and of DevServer, each written here
only: the address, the three ports and the identity key. The ports and the
key are those of the DLL's default build settings
(cmake/CorvelSettings.cmake), so a default server and a default build meet.
"""

import enum

HOST = "127.0.0.1"
IDENTITY_KEY = "corvel-development-identity-key!"
# Asks the system for a free port (what tests use, so that runs never meet).
ANY_PORT = 0


class Port(enum.Enum):
    """A listening port: its default, its option and what a start-up error
    calls it."""

    HTTP = (18080, "--http-port", "plain HTTP")
    HTTPS = (18443, "--https-port", "HTTPS")
    PUSH = (18090, "--push-port", "the message server")

    def __init__(self, default: int, option: str, purpose: str) -> None:
        self.default = default
        self.option = option
        self.purpose = purpose

    @property
    def dest(self) -> str:
        """The argparse attribute of the option: http_port for --http-port."""
        return self.option[2:].replace("-", "_")
