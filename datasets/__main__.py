"""python -m datasets: the detscore command."""
import sys

from datasets.cli import main

sys.exit(main())
