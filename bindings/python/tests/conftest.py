"""A real zelvo-analyticsd for each test, on its own endpoint and database ($ZELVO_ANALYTICSD)."""
import os
import sqlite3
import subprocess
import time

import pytest


class Service:
    def __init__(self, directory):
        self.endpoint_dir = os.path.join(directory, "run")
        self.db = os.path.join(directory, "analytics.db")
        self.log = open(os.path.join(directory, "service.log"), "wb")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [os.environ["ZELVO_ANALYTICSD"], "--endpoint-dir", self.endpoint_dir, "--db", self.db,
             "--foreground"], stderr=self.log)
        socket = os.path.join(self.endpoint_dir, "ZelvoAnalyticsRpcEndpoint")
        for _ in range(200):
            if os.path.exists(socket):
                return
            time.sleep(0.05)
        raise RuntimeError("zelvo-analyticsd did not start")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None

    def rows(self, sql):
        with sqlite3.connect(self.db) as db:
            return db.execute(sql).fetchall()


@pytest.fixture
def service(tmp_path, monkeypatch):
    s = Service(str(tmp_path))
    monkeypatch.setenv("PARLEN_RPC_DIR", s.endpoint_dir)
    s.start()
    yield s
    s.stop()
    s.log.close()
