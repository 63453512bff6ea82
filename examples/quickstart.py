"""A first look at orvane_libs: typing the columns of a small mixed table."""
import numpy as np
import pandas as pd

from orvane_libs.utils import column_probes
from orvane_libs.utils.dtype_tools import DataUtils

frame = pd.DataFrame({
    "trip_distance": np.array([1.5, 3.2, 0.7, 12.9] * 5),
    "pickup_lat": np.array([40.71, 40.73, 40.75, 40.69] * 5),
    "pickup_long": np.array([-74.0, -73.98, -73.95, -74.01] * 5),
    "visit_date": ["2024-01-03", "2024-02-11", "2024-03-09", "2024-04-21"] * 5,
    "grade": ["a", "b", "a", "c"] * 5,
})

print("numeric dtypes:", DataUtils.NumericDataTypes())
print("all columns numeric:", DataUtils.all_feats_numeric(frame))
for name in frame.columns:
    col = frame[name]
    print(f"{name:>14}: distance={column_probes.is_distance(col)} "
          f"latitude={column_probes.is_latitude(col)} longitude={column_probes.is_longitude(col)} "
          f"date-text={column_probes.is_string_in_datetime_format(col)}")
