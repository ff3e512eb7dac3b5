"""Python client for the Varnel quantum computing platform.

The client lives in ``varnel_sdk.varnel`` (``Varnel``), the execution records in
``varnel_sdk.trevant`` and the job records in ``varnel_sdk.job``.
"""
