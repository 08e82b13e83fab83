"""Detection scoring against VOC-layout annotations; see datasets.detscore."""
