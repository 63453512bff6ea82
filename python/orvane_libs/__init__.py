"""Building blocks for automatically built machine-learning pipelines on tabular data."""
