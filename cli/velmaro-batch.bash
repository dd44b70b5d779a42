# bash completion for velmaro-batch. The options are taken from the
# program's own --help, so the completion knows what the installed program
# knows.

_velmaro_batch() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -o|--output)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --format)
            COMPREPLY=($(compgen -W 'bmp jpg gif tga tif png' -- "$cur")); return ;;
        --filter)
            COMPREPLY=($(compgen -W 'box hermite triangle bell bspline lanczos3 mitchell' -- "$cur")); return ;;
        --size)
            COMPREPLY=($(compgen -W 'none px: percent: cm: mm:' -- "$cur")); compopt -o nospace 2>/dev/null; return ;;
        --name)
            COMPREPLY=($(compgen -W 'thumb keep number number-from: word: prefix:' -- "$cur"))
            compopt -o nospace 2>/dev/null; return ;;
        --overwrite)
            COMPREPLY=($(compgen -W 'ask always never' -- "$cur")); return ;;
        --logo-corner)
            COMPREPLY=($(compgen -W 'top-left top-right bottom-left bottom-right' -- "$cur")); return ;;
        --logo)
            COMPREPLY=($(compgen -f -X '!*.@(bmp|BMP|png|PNG|pcx|PCX|psd|PSD|pdd|PDD|psp|PSP)' -- "$cur"))
            COMPREPLY+=($(compgen -d -- "$cur")); return ;;
        --files-from|--report|--settings)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --quality|-j|--jobs|--shard|--memory-limit)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        options=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[a-z][a-z-]*(\[=FILE\])?' |
                  sed -E 's/^[ ,]*//; s/\[=FILE\]//' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # Sources: folders and the image files the program reads.
    COMPREPLY=($(compgen -f -X '!*.@(bmp|jpg|jpeg|gif|tga|tif|tiff|pcx|png|psd|pdd|psp|wmf|BMP|JPG|JPEG|GIF|TGA|TIF|TIFF|PCX|PNG|PSD|PDD|PSP|WMF)' -- "$cur"))
    COMPREPLY+=($(compgen -d -- "$cur"))
}
complete -o filenames -F _velmaro_batch velmaro-batch
