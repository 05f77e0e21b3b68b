#!/usr/bin/env bash
# Fails when a source file reaches across the layers: an include by a relative
# path out of its own folder, or an include of a header that only a higher
# layer's folder holds.
#
#   scripts/check-layering.sh SOURCE_DIR
set -euo pipefail

cd "${1:?usage: $0 SOURCE_DIR}"

# Lowest first; folders of equal rank sit side by side.
folders=(platform image config/session log config agent update net web app)
ranks=(0 1 1 2 3 4 4 4 5 6)

existing=()
declare -A holder_rank holder_folder
for i in "${!folders[@]}"; do
    folder=${folders[i]}
    [[ -d "$folder" ]] || continue
    existing+=("$folder")
    # Each folder is its target's include path, so a header is known by its
    # path below the folder.
    while IFS= read -r -d '' path; do
        header=${path#"$folder"/}
        if [[ -z "${holder_rank[$header]:-}" || ${ranks[i]} -lt ${holder_rank[$header]} ]]; then
            holder_rank[$header]=${ranks[i]}
            holder_folder[$header]=$folder
        fi
    done < <(find "$folder" -type f \( -name '*.h' -o -name '*.hpp' \) -print0)
done
((${#existing[@]})) || exit 0

rank_of_file() {
    file_rank=-1
    local length=0 i
    for i in "${!folders[@]}"; do
        if [[ "$1" == "${folders[i]}/"* && ${#folders[i]} -gt $length ]]; then
            file_rank=${ranks[i]} length=${#folders[i]}
        fi
    done
}

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]'
failures=0
# config/session sits inside config, so its files are listed twice: sort -u.
while IFS=: read -r file line text; do
    [[ "$text" =~ $include_pattern ]] || continue
    header=${BASH_REMATCH[1]}
    if [[ "$header" == ../* || "$header" == */../* ]]; then
        echo "$file:$line: includes \"$header\" by a path that leaves its folder" >&2
        failures=$((failures + 1))
        continue
    fi
    [[ -n "${holder_rank[$header]:-}" ]] || continue
    rank_of_file "$file"
    if ((holder_rank[$header] > file_rank)); then
        echo "$file:$line: includes \"$header\", which only the higher layer" \
            "${holder_folder[$header]}/ holds" >&2
        failures=$((failures + 1))
    fi
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    "$include_pattern" "${existing[@]}" | sort -u)

if ((failures)); then
    echo "$failures include(s) cross the layers" >&2
    exit 1
fi
