"""What the listeners share, and where its parts are made and wired
together: the stamps, the store, the faults, the request log, the data API
with its method groups, the locator, the admin endpoint and the HTTPS
certificate choice, the admin guard and the change feed the console
watches. DevServer adds the message server once its port is bound."""

from . import defaults
from .admin import Admin
from .admin_guard import AdminGuard
from .changes import ChangeFeed, Topic
from .data_api import DataApi
from .faults import FaultPlan
from .key_api import KeyApi
from .locator import Locator
from .push_server import MessageServer
from .request_log import RequestLog
from .stamps import StampBook
from .store import Store
from .switch_api import SwitchApi
from .tls import CertificateChoice


class ServerState:
    def __init__(self, db_path: str = ":memory:", identity_key: str = defaults.IDENTITY_KEY,
                 guard: AdminGuard | None = None) -> None:
        # What the console's event stream waits on.
        self.changes = ChangeFeed()
        self.stamps = StampBook()
        self.store = Store(db_path)
        self.store.on_change = self.changes.hook(Topic.DATA)
        self.faults = FaultPlan()
        self.faults.on_change = self.changes.hook(Topic.FAULTS)
        self.log = RequestLog()
        self.log.on_change = self.changes.hook(Topic.LOG)
        # Who may reach the admin endpoint and the console.
        self.guard = guard or AdminGuard()
        self.data_api = DataApi(self.stamps, self.store)
        # The key text for the identity blobs that switch requests carry.
        self.identity_key = identity_key
        SwitchApi(self.data_api, self.store, identity_key).register()
        KeyApi(self.data_api, self.store).register()
        # A fault's a and m must name one of these.
        self.faults.actions = self.data_api.actions()
        self.locator = Locator()
        # The MessageServer, once DevServer has bound its port.
        self.push: MessageServer | None = None
        # The ports DevServer listens on, by scheme ("http", "https", "push").
        self.ports: dict[str, int | None] = {}
        self.certificate = CertificateChoice()
        self.admin = Admin(self)

    def reset(self) -> None:
        self.store.reset()
        self.stamps.reset()
        self.faults.clear()
        self.log.clear()
        self.certificate.untrusted = False
        self.locator.reset()
        if self.push is not None:
            self.push.reset()

    def close(self) -> None:
        self.store.close()
