"""Normalisation of a mixed text: traditional to simplified Chinese, control
characters replaced, full-width forms mapped to half-width, every altered
position reported."""
from qanto.nlp.common.normalizer import Normalizer

SAMPLE = "繁體字：ＱＡ　２６年！\x07鐘錶\u200b店\t開門"


def main():
    normalizer = Normalizer(["\t"])
    result = normalizer.normalize(SAMPLE)
    print("Normalisation (tab kept as valid):")
    print(f"  input:      {result.text!r}")
    print(f"  normalized: {result.normalized_text!r}")
    print(f"  {len(result.alter_words)} alterations:")
    for word in result.alter_words:
        print(f"    {word}")
    only_width = normalizer.normalize(SAMPLE, is_replace=False, is_to_zhs=False)
    print(f"  full-width mapping only: {only_width.normalized_text!r}")
    print("  first alteration as JSON:", result.to_json()["alter_words"][0])


if __name__ == "__main__":
    main()
