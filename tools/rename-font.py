#!/usr/bin/python3
"""Gives an OpenType font a new family name: rename-font.py IN OUT FAMILY STYLE."""
import sys

from fontTools.ttLib import TTFont

src, dst, family, style = sys.argv[1:5]
font = TTFont(src)
names = font["name"]
full = family if style == "Regular" else f"{family} {style}"
postscript = f"{family}-{style}"
for record in list(names.names):
    if record.nameID in (1, 16):
        record.string = family
    elif record.nameID in (2, 17):
        record.string = style
    elif record.nameID == 3:
        record.string = f"{postscript};made with tools/make-assets"
    elif record.nameID == 4:
        record.string = full
    elif record.nameID == 6:
        record.string = postscript
if "CFF " in font:
    cff = font["CFF "].cff
    cff.fontNames = [postscript]
    top = cff.topDictIndex[0]
    top.FamilyName = family
    top.FullName = full
font.save(dst)
