"""The command line's batch: its options (`options`), planning (`plan`), the
sources it reads and writes (`sources`), the pipeline of one job (`job`),
the runners (`runners`, `cluster`), stopping (`signals`) and what a run
tells (`report`).

No module here keeps state between runs or imports the command line: a run
is made of the objects `velk_srm_tools.cli` builds and hands down.
"""
