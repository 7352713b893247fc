"""A dask.distributed.LocalCluster of two one-thread worker processes on the loopback interface,
for the test classes that run on worker processes: started before the class's tests, stopped
after them. The workers import the package from the same PYTHONPATH as the tests."""
import logging

import distributed


class TwoWorkerProcesses(object):
    @classmethod
    def setUpClass(cls):
        # Its web server on any free port: left unnamed it takes 8787, or warns on stderr when another
        # cluster has that.
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                               dashboard_address=":0", silence_logs=logging.ERROR)
        cls.client = distributed.Client(cls.cluster, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
