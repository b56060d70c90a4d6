#!/usr/bin/env python3
"""Element trees for the controller's XML tests, seen through Python's xml.etree.

The model of an element, one line each in document order: depth, tag, the attributes in order
and the contents, every text as hex of its bytes. The contents are the element's text and the
tails of its children joined in order ("-" when that is empty), as the controller keeps one
contents per element.

  xml_models.py gen N    N generated documents: each as a line "doc HEX" then its model lines
                         and a line "end"
  xml_models.py dump F.. the model of the document in each file F, each followed by "end"
"""
import random
import sys
import xml.etree.ElementTree as ET


def hx(s):
    return s.encode("latin-1").hex()


def model(root):
    lines = []

    def walk(e, depth):
        contents = (e.text or "") + "".join(c.tail or "" for c in e)
        attrs = " ".join(hx(k) + "=" + hx(v) for k, v in e.attrib.items())
        lines.append("%d %s [%s] %s" % (depth, hx(e.tag), attrs, hx(contents) if contents else "-"))
        for c in e:
            walk(c, depth + 1)

    walk(root, 0)
    return lines


TEXT = "ab <>&\"'xyz 12\n"


def text(rng, n):
    return "".join(rng.choice(TEXT) for _ in range(rng.randint(0, n)))


def element(rng, depth):
    tag = rng.choice(["a", "Item", "node_1", "x.y", "Data-2"])
    e = ET.Element(tag)
    names = rng.sample(["id", "Name", "v", "unit", "k2"], rng.randint(0, 4))
    for k in names:
        e.set(k, text(rng, 8).replace("\n", " "))
    e.text = text(rng, 6) or None
    if depth < 5:
        for _ in range(rng.randint(0, 3)):
            c = element(rng, depth + 1)
            c.tail = text(rng, 4) or None
            e.append(c)
    return e


def main():
    if sys.argv[1] == "gen":
        rng = random.Random(38)
        for _ in range(int(sys.argv[2])):
            root = element(rng, 0)
            doc = ET.tostring(root, encoding="us-ascii", xml_declaration=rng.random() < 0.5)
            if rng.random() < 0.5:
                doc = b"<!-- made by a test -->\n" + doc + b"\n"
            print("doc", doc.hex())
            for line in model(root):
                print(line)
            print("end")
    else:
        for name in sys.argv[2:]:
            for line in model(ET.parse(name).getroot()):
                print(line)
            print("end")


if __name__ == "__main__":
    main()
