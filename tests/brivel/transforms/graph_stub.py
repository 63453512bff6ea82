"""A stand-in for the caller's transformation graph, the object the derivation transforms receive
as `tgraph`: its `multiprocessing` switch, its candidate cap `max_feature_generate_one_node` and
its feature-constraint cache (three methods). It records every cache call, so tests can check
which verdicts were computed and which came from the cache."""


class TransformationGraph:
    def __init__(self, max_feature_generate_one_node=None, multiprocessing=False, verdicts=None):
        self.max_feature_generate_one_node = max_feature_generate_one_node
        self.multiprocessing = multiprocessing
        # (predicate name, column name) -> verdict as the predicate returned it
        self.fcache = dict(verdicts or {})
        self.calls = []

    def fcache_contains_key(self, fcname, colname):
        self.calls.append(("contains", fcname, colname))
        return (fcname, colname) in self.fcache

    def does_col_satisfy_fc(self, fcname, colname):
        self.calls.append(("lookup", fcname, colname))
        return self.fcache[(fcname, colname)]

    def add_to_fc_cache(self, fcname, colname, verdict):
        self.calls.append(("add", fcname, colname))
        self.fcache[(fcname, colname)] = verdict
