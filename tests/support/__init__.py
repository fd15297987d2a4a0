"""What the tests share and no test collects: one module per job."""
