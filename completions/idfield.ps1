# PowerShell completion for idfield, in Windows PowerShell 5.1 and PowerShell 7.
#
# idfield ID KEYWORD: the keyword, the second argument, is vendor or device,
# offered whatever the case of what has been typed. Dot-source this file
# from your profile ($PROFILE) to load it.
#
# Kept to what Windows PowerShell 5.1 has: no ternary (? :), no ?? or ?.,
# no && or || between commands, no ForEach-Object -Parallel, and nothing
# that fails under Set-StrictMode -Version Latest.
Register-ArgumentCompleter -Native -CommandName 'idfield', 'idfield.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words wholly before the cursor: the command and the arguments
    # typed so far. The keyword comes after the command and one argument.
    $before = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition })
    if ($before.Count -ne 2) {
        return
    }
    # A quoted word comes with its quotes, closed for it.
    $typed = $wordToComplete -replace "^['`"]|['`"]$", ''
    foreach ($keyword in 'vendor', 'device') {
        if ($keyword.StartsWith($typed, [System.StringComparison]::OrdinalIgnoreCase)) {
            [System.Management.Automation.CompletionResult]::new($keyword, $keyword, 'ParameterValue', $keyword)
        }
    }
}
